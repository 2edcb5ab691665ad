/**
 * Native mutexes and the threading model.
 *
 * <p>{@link tolvane.management.nativ.process.linuxutil.NativeMutex} is the API: a native lock
 * whose ownership rules are enforced, so misuse throws instead of hanging or crashing the JVM.
 * {@link tolvane.management.nativ.process.linuxutil.ThreadUtil} is the raw glue underneath, and
 * internal, as the package {@link tolvane.management.nativ.process} describes its glue: the
 * natives as the library exports them, with raw handles and numeric return codes and none of
 * those checks, public only so that code outside this package can reach them.
 */
package tolvane.management.nativ.process.linuxutil;
