package tolvane.tour;

import java.util.logging.ConsoleHandler;
import java.util.logging.Level;
import java.util.logging.Logger;
import java.util.logging.SimpleFormatter;
import tolvane.management.nativ.process.NativeLibraries;

/** A guided tour of libnativeprocess and libinheritedchannels, run by {@code ./build.sh demo}. */
public final class Tour {
    private Tour() {}

    static void step(String title, String explanation) {
        System.out.println();
        System.out.println("== " + title);
        for (String line : explanation.split("\n")) {
            System.out.println("   " + line);
        }
    }

    /** Shows native trace records of the library logger on the console while {@code body} runs. */
    static void withTrace(Runnable body) {
        Logger logger = Logger.getLogger("tolvane.management.nativ.process");
        ConsoleHandler handler = new ConsoleHandler();
        handler.setLevel(Level.ALL);
        handler.setFormatter(new SimpleFormatter() {
            @Override
            public String format(java.util.logging.LogRecord r) {
                return "   [trace " + r.getLevel() + "] " + r.getMessage() + "\n";
            }
        });
        logger.setUseParentHandlers(false);
        logger.addHandler(handler);
        logger.setLevel(Level.FINER);
        try {
            body.run();
        } finally {
            logger.setLevel(null);
            logger.removeHandler(handler);
            handler.close();
        }
    }

    public static void main(String[] args) {
        step("Loading", "The jar carries the libraries: on first use they are copied into a private\n"
                + "directory (~/.cache/tolvane-native) and loaded from there, after a check that they\n"
                + "are of the jar's own build (" + NativeLibraries.buildIdentity() + "). -D"
                + NativeLibraries.DIR_PROPERTY + "=<dir>\n"
                + "names a directory of this build's libraries instead. Both need only the C library.");
        NativeLibraries.loadNativeProcess();
        System.out.println("   libnativeprocess loaded.");
        NativeLibraries.loadInheritedChannels();
        System.out.println("   libinheritedchannels loaded.");

        step("Tracing", "Every native step is traced into java.util.logging: logger\n"
                + "'tolvane.management.nativ.process', level FINER, source method 'debug'.\n"
                + "Set that logger to FINER to see the records; set __JNI_PROCESS_ENTRYEXIT to\n"
                + "add an entry and an exit line per operation; in a started child, before\n"
                + "its program runs, set __JNI_PROCESS_DEBUG to trace to its standard output.");
        ApiTour.run();
        IdentityTour.run();
        LaunchTour.run();
        ChannelsTour.run();
        GlueTour.run();
        System.out.println();
        System.out.println("The tour is complete.");
    }
}
