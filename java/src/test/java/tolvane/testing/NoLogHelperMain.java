package tolvane.testing;

import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Child JVM of the trace tests: loads the library for a host that has no
 * LogHelper class, then traces. Prints "RETURNED" when the native call came
 * back without an exception.
 */
public final class NoLogHelperMain {
    private NoLogHelperMain() {}

    public static void main(String[] args) throws Exception {
        List<URL> urls = new ArrayList<>();
        for (String entry : System.getProperty("tolvane.test.classpath").split(":")) {
            // The host's LogHelper comes in its own jar: this host leaves it out.
            if (!entry.endsWith("tolvane-native-host.jar")) {
                urls.add(Path.of(entry).toUri().toURL());
            }
        }
        try (URLClassLoader isolated =
                new URLClassLoader(urls.toArray(new URL[0]), ClassLoader.getPlatformClassLoader())) {
            Class<?> hooks = Class.forName("tolvane.testing.NativeHooks", true, isolated);
            Method logMany = hooks.getMethod("logMany", int.class);
            logMany.invoke(null, 3);
            logMany.invoke(null, 3);
            System.out.println("RETURNED");
        }
    }
}
