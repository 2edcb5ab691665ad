package tolvane.core.logging;

import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

/**
 * Entry point through which the native libraries hand their trace records to
 * {@code java.util.logging}.
 *
 * <p>A record goes to the logger of the given name, at the level whose numeric
 * value is {@code level} (400 is {@link Level#FINER}, 500 is {@link Level#FINE}),
 * with the label as its source method and the logger name as its source class.
 * Filtering, formatting and routing are therefore configured like for any other
 * logger of the server, e.g. {@code tolvane.management.nativ.process.level = FINER}.
 */
public final class LogHelper {
    /**
     * The logger of nearly every record: held here, so that a record discarded by its level
     * costs no lookup in the log manager. Holding it also keeps its configured level for good.
     */
    private static final String PROCESS_LOGGER_NAME = "tolvane.management.nativ.process";
    private static final Logger PROCESS_LOGGER = Logger.getLogger(PROCESS_LOGGER_NAME);

    private LogHelper() {}

    /**
     * Logs one native trace record. Called from native code; never throws.
     *
     * @param logger  the logger name
     * @param level   the numeric {@link Level} value
     * @param label   the native operation that wrote the record
     * @param message the text; one trailing line end, which the native trace
     *                carries by convention, is dropped
     */
    public static void jnilog(String logger, int level, String label, String message) {
        Logger target = PROCESS_LOGGER_NAME.equals(logger) ? PROCESS_LOGGER : Logger.getLogger(logger == null ? "" : logger);
        Level lvl = levelOf(level);
        if (!target.isLoggable(lvl)) {
            return;
        }
        String text = message == null ? "" : message;
        if (text.endsWith("\n")) {
            text = text.substring(0, text.length() - 1);
        }
        LogRecord record = new LogRecord(lvl, text);
        record.setLoggerName(target.getName());
        record.setSourceClassName(logger);
        record.setSourceMethodName(label);
        target.log(record);
    }

    /**
     * Whether the library's own logger ({@code tolvane.management.nativ.process}) keeps records
     * of the level whose numeric value is {@code level}. Called from native code at the first
     * line of a native operation, so that the lines of an operation nobody keeps are not even
     * formatted; never throws.
     *
     * @param level the numeric {@link Level} value
     * @return whether a record of that level would be logged now
     */
    public static boolean isLoggable(int level) {
        return PROCESS_LOGGER.isLoggable(levelOf(level));
    }

    private static Level levelOf(int value) {
        if (value == Level.FINER.intValue()) {
            return Level.FINER;
        }
        if (value == Level.FINE.intValue()) {
            return Level.FINE;
        }
        return Level.parse(Integer.toString(value));
    }
}
