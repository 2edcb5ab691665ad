/**
 * The bridge from the native libraries' trace to {@code java.util.logging}.
 *
 * <p>{@link tolvane.core.logging.LogHelper} is called by native code only; servers configure
 * the loggers it writes to, not the class itself.
 */
package tolvane.core.logging;
