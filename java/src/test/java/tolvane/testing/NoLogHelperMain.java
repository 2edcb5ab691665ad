package tolvane.testing;

import java.io.InputStream;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.Enumeration;
import java.util.List;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.stream.Stream;

/**
 * Child JVM of the trace tests: loads the library for a host that has no
 * LogHelper class, then traces. Prints "RETURNED" when the native call came
 * back without an exception.
 */
public final class NoLogHelperMain {
    private NoLogHelperMain() {}

    public static void main(String[] args) throws Exception {
        Path dir = Files.createTempDirectory("no-loghelper");
        try {
            run(dir);
        } finally {
            try (Stream<Path> paths = Files.walk(dir)) {
                paths.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
    }

    private static void run(Path dir) throws Exception {
        List<URL> urls = new ArrayList<>();
        for (String entry : System.getProperty("tolvane.test.classpath").split(":")) {
            if (entry.endsWith("tolvane-native.jar")) {
                copyWithout(entry, "tolvane/core/logging/LogHelper.class", dir);
                urls.add(dir.toUri().toURL());
            } else {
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

    private static void copyWithout(String jar, String skipped, Path dir) throws Exception {
        try (JarFile file = new JarFile(jar)) {
            for (Enumeration<JarEntry> e = file.entries(); e.hasMoreElements();) {
                JarEntry entry = e.nextElement();
                if (entry.isDirectory() || entry.getName().equals(skipped)) {
                    continue;
                }
                Path target = dir.resolve(entry.getName());
                Files.createDirectories(target.getParent());
                try (InputStream in = file.getInputStream(entry)) {
                    Files.copy(in, target);
                }
            }
        }
    }
}
