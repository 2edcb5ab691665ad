package tolvane.testing;

/**
 * ThrowException called from a class whose loader sees none of the exception
 * classes: it must fall back to java.lang.Exception. Depends on nothing but
 * the JDK, so that a loader holding only the test classes can define it.
 */
public final class BareThrower {
    static {
        System.load(System.getProperty("tolvane.test.hooks"));
    }

    private BareThrower() {}

    public static native void throwException(int code, String message, int sysErr) throws Exception;
}
