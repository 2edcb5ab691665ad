package tolvane.testing;

/** Child JVM of the trace tests: writes two lines and prints what java.util.logging received. */
public final class TraceChildMain {
    private TraceChildMain() {}

    public static void main(String[] args) {
        try (RecordingHandler h = new RecordingHandler("tolvane.management.nativ.process")) {
            NativeHooks.logEntryExit("TraceChildMain()");
            NativeHooks.log("plain line\n");
            for (String m : h.messages()) {
                System.out.println("RECORD:" + m);
            }
        }
    }
}
