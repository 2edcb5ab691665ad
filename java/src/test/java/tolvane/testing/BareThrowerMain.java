package tolvane.testing;

import java.io.File;
import java.lang.reflect.InvocationTargetException;
import java.net.URL;
import java.net.URLClassLoader;

/**
 * Child JVM: loads BareThrower through a loader that holds the test classes
 * only (no exception classes of the library), calls it and prints what was
 * thrown as "THROWN:<class>|<message>".
 */
public final class BareThrowerMain {
    private BareThrowerMain() {}

    public static void main(String[] args) throws Exception {
        URL tests = null;
        for (String entry : System.getProperty("java.class.path").split(File.pathSeparator)) {
            if (entry.contains("tolvane-tests")) {
                tests = new File(entry).toURI().toURL();
            }
        }
        try (URLClassLoader isolated = new URLClassLoader(new URL[] {tests}, null)) {
            Class<?> thrower = Class.forName("tolvane.testing.BareThrower", true, isolated);
            try {
                thrower.getMethod("throwException", int.class, String.class, int.class)
                        .invoke(null, Integer.parseInt(args[0]), args[1], Integer.parseInt(args[2]));
                System.out.println("THROWN:nothing");
            } catch (InvocationTargetException e) {
                Throwable t = e.getCause();
                System.out.println("THROWN:" + t.getClass().getName() + "|" + t.getMessage());
            }
        }
    }
}
