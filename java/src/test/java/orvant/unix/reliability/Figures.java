package orvant.unix.reliability;

/** The figures that the reliability tests print; their descriptor counts come from TestSupport. */
final class Figures {
    private Figures() {
    }

    /** One line of figures; the CI script collects the lines that start so from the test reports. */
    static void print(String test, String figures) {
        System.out.println("tarvel-figures " + test + ": " + figures);
    }
}
