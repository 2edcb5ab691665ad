/**
 * Starting, supervising and signalling operating-system processes, and the server's own
 * process.
 *
 * <h2>The API</h2>
 * Server code uses these:
 * <ul>
 *   <li>{@link tolvane.management.nativ.process.ProcessRequest}: what to start and how
 *       (arguments, environment, directory, priority, umask, user and group, process group,
 *       redirects, detached), checked before any native call;</li>
 *   <li>{@link tolvane.management.nativ.process.NativeProcess}: a started, adopted or the
 *       current process; safe from any thread, and its native record can never be used after
 *       it was released;</li>
 *   <li>{@link tolvane.management.nativ.process.CurrentProcess}: the server's own user,
 *       group, home directory, environment and threading model.</li>
 * </ul>
 * Native mutexes are in {@link tolvane.management.nativ.process.linuxutil}, the exceptions in
 * {@link tolvane.management.nativ.process.exception}.
 *
 * <h2>The raw glue</h2>
 * {@link tolvane.management.nativ.process.UnixProcessGlue} and
 * {@link tolvane.management.nativ.process.EnvUtilGlue} declare the natives of
 * {@code libnativeprocess} exactly as the library exports them. They take and return raw
 * native handles: a handle used after {@code done} reaches freed memory, one that is never
 * given to {@code done} leaks. They carry none of the guarantees of the API and are public
 * only because the libraries' names require it.
 *
 * <p>{@link tolvane.management.nativ.process.NativeLibraries} loads the libraries; the classes
 * above call it themselves.
 */
package tolvane.management.nativ.process;
