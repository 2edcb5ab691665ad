/**
 * Starting, supervising and signalling operating-system processes, and the server's own
 * process.
 *
 * <h2>The API</h2>
 * Server code uses these:
 * <ul>
 *   <li>{@link tolvane.management.nativ.process.ProcessRequest}: what to start and how
 *       (arguments, environment, directory, priority, umask, user and group, process group,
 *       redirects, detached, start time-out), checked before any native call; {@code start()},
 *       or {@code run(timeout)} to run a command to its end in one call;</li>
 *   <li>{@link tolvane.management.nativ.process.NativeProcess}: a started, adopted or the
 *       current process; safe from any thread, and its native record can never be used after
 *       it was released;</li>
 *   <li>{@link tolvane.management.nativ.process.ProcessOutput} and
 *       {@link tolvane.management.nativ.process.ExitStatus}: what a process wrote, and how it
 *       ended;</li>
 *   <li>{@link tolvane.management.nativ.process.CurrentProcess}: the server's own user,
 *       group, home directory, environment and threading model.</li>
 * </ul>
 * Native mutexes are in {@link tolvane.management.nativ.process.linuxutil}, the exceptions in
 * {@link tolvane.management.nativ.process.exception}, the listeners a service manager passed
 * to the server in {@link tolvane.management.spi} ({@code InheritedChannels.fromEnvironment()}).
 *
 * <h2>The raw glue (internal)</h2>
 * {@link tolvane.management.nativ.process.UnixProcessGlue},
 * {@link tolvane.management.nativ.process.EnvUtilGlue} and
 * {@link tolvane.management.nativ.process.linuxutil.ThreadUtil} declare the natives of
 * {@code libnativeprocess} exactly as the library exports them, and
 * {@link tolvane.management.nativ.process.NativeLibraries} loads the libraries (the classes
 * above call it themselves). They are internal: they take and return raw native handles (a
 * handle used after {@code done} reaches freed memory, one that is never given to {@code done}
 * leaks), carry none of the guarantees of the API and may change with the library. They are
 * public only so that code outside their package can reach the natives as exported: the API of
 * the other packages, the tour and the tests of the natives themselves.
 */
package tolvane.management.nativ.process;
