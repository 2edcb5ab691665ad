package example.consumer;

import java.util.logging.ConsoleHandler;
import java.util.logging.Level;
import java.util.logging.Logger;
import tolvane.management.nativ.process.NativeLibraries;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;

/** Starts /bin/true with the libraries from the Maven dependency, and shows one line of their trace. */
public final class Main {
    private Main() {}

    public static void main(String[] args) throws Exception {
        Logger trace = Logger.getLogger("tolvane.management.nativ.process");
        ConsoleHandler console = new ConsoleHandler();
        console.setLevel(Level.FINE);
        console.setFormatter(new java.util.logging.SimpleFormatter() {
            @Override
            public String format(java.util.logging.LogRecord r) {
                return "trace: " + r.getMessage() + "\n";
            }
        });
        trace.addHandler(console);
        trace.setUseParentHandlers(false);
        trace.setLevel(Level.FINE);
        try (NativeProcess p = ProcessRequest.of("/bin/true").start()) {
            p.waitFor();
            System.out.println("tolvane-native " + NativeLibraries.buildIdentity() + ": /bin/true exited with "
                    + p.exitCode());
        }
    }
}
