package tolvane.management.nativ.process.linuxutil;

import tolvane.management.nativ.process.NativeLibraries;
import tolvane.management.nativ.process.exception.OutOfMemoryException;

/**
 * Internal: the raw natives of native mutexes for Java threads and of the threading model of the
 * system's thread library, exactly as the library exports them; use {@link NativeMutex} and
 * {@link tolvane.management.nativ.process.CurrentProcess#isPosixThreading()} instead.
 *
 * <p>A mutex is known by the handle {@link #createMutex} returns; 0 stands for
 * no mutex, and every method but {@code createMutex} does nothing for it. The
 * mutexes are plain ones: only the thread that locked a mutex may unlock it, a
 * thread must not lock a mutex it holds (it would wait for itself), and a mutex
 * may be freed only when no thread holds it or waits for it.
 */
public final class ThreadUtil {
    static {
        NativeLibraries.loadNativeProcess();
    }

    private ThreadUtil() {}

    /**
     * A new unlocked mutex; it belongs to the caller until {@link #freeMutex} returns 0.
     *
     * @return the mutex's handle
     * @throws OutOfMemoryException when there is no memory for it
     */
    public static native long createMutex() throws OutOfMemoryException;

    /**
     * Takes the mutex if it is free; never blocks.
     *
     * @param mutex the mutex's handle
     * @return 0 when the calling thread now holds the mutex, -1 when it could not take it at once
     */
    public static native int mutexTrylock(long mutex);

    /**
     * Takes the mutex, waiting for as long as another thread holds it.
     *
     * @param mutex the mutex's handle
     */
    public static native void mutexLock(long mutex);

    /**
     * Releases a mutex that the calling thread holds.
     *
     * @param mutex the mutex's handle
     */
    public static native void mutexUnlock(long mutex);

    /**
     * Frees the mutex unless it is locked.
     *
     * @param mutex the mutex's handle
     * @return 0 when the mutex is gone (its handle is dead), 1 when it is still locked and was kept
     */
    public static native int freeMutex(long mutex);

    /**
     * True when the threads of this process share one process id (NPTL or
     * similar), false under LinuxThreads or when the test could not start its
     * thread. The first call tests; later calls give the same answer.
     *
     * @return whether the threads share one process id
     */
    public static native boolean isPOSIXThreading();
}
