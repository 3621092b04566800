// Fuzzes the Unix socket address builder with arbitrary strings and flag
// values, and checks every address against a plain model of its two forms:
//   path:     family (2 bytes), the string's bytes, a terminating zero
//   abstract: family (2 bytes), a zero, the string's bytes, no terminator
// both of length L + 3, where L is the string's modified UTF-8 length.
//
// Input: byte 0 is the abstract flag as the VM passes a jboolean (any
// non-zero value means true); byte 1 picks the case (bit 0: a null string,
// bit 1: GetStringUTFChars fails, bit 2: encode the rest as modified UTF-8
// of UTF-16 code units, as the VM would, instead of passing it raw).
#include "fake_jni.h"
#include "tarvel.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "socket address: %s\n", what);
        std::abort();
    }
}

// Modified UTF-8 of code units made from byte pairs: U+0000 as C0 80,
// surrogates one by one, three bytes each.
std::vector<unsigned char> modified_utf8(const std::uint8_t* data, std::size_t size) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const unsigned unit = static_cast<unsigned>(data[i]) | static_cast<unsigned>(data[i + 1]) << 8;
        if (unit >= 0x01 && unit <= 0x7F) {
            out.push_back(static_cast<unsigned char>(unit));
        } else if (unit <= 0x7FF) {
            out.push_back(static_cast<unsigned char>(0xC0 | unit >> 6));
            out.push_back(static_cast<unsigned char>(0x80 | (unit & 0x3F)));
        } else {
            out.push_back(static_cast<unsigned char>(0xE0 | unit >> 12));
            out.push_back(static_cast<unsigned char>(0x80 | ((unit >> 6) & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | (unit & 0x3F)));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const auto abstract_flag = static_cast<jboolean>(data[0]);
    const bool null_string = (data[1] & 1) != 0;
    const bool chars_fail = (data[1] & 2) != 0;
    const std::vector<unsigned char> name = (data[1] & 4) != 0
        ? modified_utf8(data + 2, size - 2)
        : std::vector<unsigned char>(data + 2, data + size);

    // Exactly L + 1 bytes, as the VM hands them out: a read past the
    // terminator is a heap overflow that the address sanitizer reports.
    auto* chars = static_cast<char*>(std::malloc(name.size() + 1));
    if (!name.empty()) {
        std::memcpy(chars, name.data(), name.size());
    }
    chars[name.size()] = 0;

    reset_fake_jni();
    FakeJni& fake = fake_jni();
    fake.utf_bytes = chars;
    fake.utf_length = static_cast<jsize>(name.size());
    fake.utf_chars_fail = chars_fail;
    int string_object = 0;
    auto string = null_string ? nullptr : reinterpret_cast<jstring>(&string_object);

    {
        tarvel::UnixAddress address = tarvel::UnixAddress::build(fake.env(), string, abstract_flag);
        if (null_string || chars_fail) {
            require(!address.ok(), "an address was built without the string's bytes");
            require(fake.chars_taken == 0 && fake.chars_released == 0, "string bytes taken or released without a string");
            require(!null_string || fake.classes_looked_up == 1, "a null string raised no NullPointerException");
        } else {
            require(address.ok(), "no address for a string whose bytes were there");
            require(fake.chars_taken == 1 && fake.chars_released == 1, "the string's bytes were not taken and given back once");
            require(fake.released_pointer == chars, "another pointer was given back than the one taken");
            const std::size_t length = name.size() + 3;
            require(address.length() == length, "address length is not L + 3");

            std::vector<unsigned char> expected(length);
            const sa_family_t family = AF_UNIX;
            std::memcpy(expected.data(), &family, sizeof family);
            if (abstract_flag != JNI_FALSE) {
                expected[2] = 0;
                std::copy(name.begin(), name.end(), expected.begin() + 3);
            } else {
                std::copy(name.begin(), name.end(), expected.begin() + 2);
                expected[length - 1] = 0;
            }
            require(std::memcmp(address.get(), expected.data(), length) == 0, "address bytes differ from the model");
        }
    }
    std::free(chars);
    return 0;
}
