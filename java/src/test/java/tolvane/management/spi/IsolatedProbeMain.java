package tolvane.management.spi;

import java.io.File;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.HashMap;
import java.util.Map;
import tolvane.testing.ClassFiles;

/**
 * Child JVM that runs the probe with host or runtime classes replaced: the
 * library and the project's classes are loaded by a class loader of their own,
 * which JNI's FindClass asks for every class the library looks up. That loader
 * can hide a class or serve a stand-in under its name; everything else is the
 * real thing.
 *
 * <p>Arguments: the channel class ("runtime", "missing" or a stand-in class),
 * the LogHelper class (likewise, "real" for the real one), and the descriptor
 * to probe ("listener" or "pipe"), then any further class names to hide.
 * {@link IsolatedProbeRunner} prints what happened.
 */
public final class IsolatedProbeMain {
    static final String CHANNEL_CLASS = "sun.nio.ch.ServerSocketChannelImpl";
    static final String LOG_HELPER_CLASS = "tolvane.core.logging.LogHelper";

    private IsolatedProbeMain() {}

    public static void main(String[] args) throws Exception {
        Isolating loader = new Isolating(classpath());
        loader.replace(CHANNEL_CLASS, args[0]);
        loader.replace(LOG_HELPER_CLASS, args[1]);
        for (int i = 3; i < args.length; i++) {
            loader.replace(args[i], "missing");
        }
        Class<?> runner = Class.forName(IsolatedProbeRunner.class.getName(), true, loader);
        runner.getMethod("run", String.class).invoke(null, args[2]);
    }

    private static URL[] classpath() throws Exception {
        String[] entries = System.getProperty("java.class.path").split(File.pathSeparator);
        URL[] urls = new URL[entries.length];
        for (int i = 0; i < entries.length; i++) {
            urls[i] = new File(entries[i]).toURI().toURL();
        }
        return urls;
    }

    /** Loads the project's classes itself (its parent sees only the platform's). */
    private static final class Isolating extends URLClassLoader {
        private final Map<String, byte[]> standIns = new HashMap<>();
        private final Map<String, Boolean> hidden = new HashMap<>();

        Isolating(URL[] urls) {
            super(urls, ClassLoader.getPlatformClassLoader());
        }

        void replace(String name, String with) throws Exception {
            switch (with) {
                case "runtime", "real" -> { }
                case "missing" -> hidden.put(name, true);
                default -> standIns.put(name, ClassFiles.renamed(ClassFiles.bytesOf(Class.forName(with)),
                        name.replace('.', '/')));
            }
        }

        @Override
        protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            synchronized (getClassLoadingLock(name)) {
                if (hidden.containsKey(name)) {
                    throw new ClassNotFoundException(name + " (hidden by the test)");
                }
                byte[] standIn = standIns.get(name);
                if (standIn == null) {
                    return super.loadClass(name, resolve);
                }
                Class<?> loaded = findLoadedClass(name);
                return loaded != null ? loaded : defineClass(name, standIn, 0, standIn.length);
            }
        }
    }
}
