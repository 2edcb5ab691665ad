package tolvane.management.nativ.process;

import tolvane.management.nativ.process.exception.NativeProcessException;

/** Failures of the public API that say what failed. */
final class Failures {
    private Failures() {}

    /**
     * The same kind of exception as {@code e}, its message prefixed with the subject
     * ("executable /bin/x: Error creating new process. 002: ..."), {@code e} as its cause.
     */
    static <E extends NativeProcessException> E naming(E e, String subject) {
        String message = subject + ": " + e.getMessage();
        try {
            @SuppressWarnings("unchecked")
            E named = (E) e.getClass().getConstructor(String.class, Throwable.class).newInstance(message, e);
            return named;
        } catch (ReflectiveOperationException | RuntimeException unexpected) {
            // Every class of the library has the constructor; without it, the unnamed one is thrown.
            e.addSuppressed(unexpected);
            return e;
        }
    }
}
