package tolvane.management.nativ.process.linuxutil;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/** The mutex wrapper keeps the rules of a default POSIX mutex instead of hanging or crashing. */
class NativeMutexTest {
    @Test
    void ownershipRulesAreEnforced() throws Exception {
        try (NativeMutex m = new NativeMutex()) {
            m.lock();
            assertThrows(IllegalStateException.class, m::lock, "a second lock by the owner would hang");
            assertFalse(CompletableFuture.supplyAsync(m::tryLock).get(10, TimeUnit.SECONDS));
            Throwable byOther = CompletableFuture.runAsync(m::unlock).handle((v, e) -> e.getCause())
                    .get(10, TimeUnit.SECONDS);
            assertTrue(byOther instanceof IllegalMonitorStateException, "only the owner unlocks: " + byOther);
            assertThrows(IllegalStateException.class, m::close, "freeing a held mutex");
            m.unlock();
            assertTrue(CompletableFuture.supplyAsync(() -> {
                boolean got = m.tryLock();
                m.unlock();
                return got;
            }).get(10, TimeUnit.SECONDS));
        }
    }

    @Test
    void closedMutexRefusesUseAndCloseIsIdempotent() throws Exception {
        NativeMutex m = new NativeMutex();
        m.close();
        m.close();
        assertThrows(IllegalStateException.class, m::lock);
        assertThrows(IllegalStateException.class, m::tryLock);
        assertThrows(IllegalStateException.class, m::unlock);
    }
}
