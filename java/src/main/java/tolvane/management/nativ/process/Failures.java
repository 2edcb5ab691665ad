package tolvane.management.nativ.process;

import tolvane.management.nativ.process.exception.NativeProcessException;

/** Failures of the public API that say what failed. */
final class Failures {
    private Failures() {}

    /**
     * The same kind of exception as {@code e}, its message prefixed with the subject
     * ("executable /bin/x: Error creating new process. 002: ..."), {@code e} as its cause.
     */
    static NativeProcessException naming(NativeProcessException e, String subject) {
        String message = subject + ": " + e.getMessage();
        try {
            return e.getClass().getConstructor(String.class, Throwable.class).newInstance(message, e);
        } catch (ReflectiveOperationException | RuntimeException unexpected) {
            NativeProcessException plain = new NativeProcessException(message, e);
            plain.addSuppressed(unexpected);
            return plain;
        }
    }
}
