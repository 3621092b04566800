module orvant.unix.example {
    requires orvant.unix;
}
