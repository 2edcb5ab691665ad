/**
 * The host's logging bridge for the native libraries of {@code tolvane.management.nativ}:
 * {@code tolvane.core.logging.LogHelper}, which the libraries call to hand their trace to
 * {@code java.util.logging}.
 *
 * <p>A standalone application puts this jar beside the library's to get the trace; a server
 * that has a {@code LogHelper} of its own leaves it out. Without either, the libraries drop
 * their trace and work the same.
 */
module tolvane.core.logging {
    requires java.logging;

    exports tolvane.core.logging;
}
