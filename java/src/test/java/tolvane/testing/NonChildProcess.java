package tolvane.testing;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * A {@code sleep} that is not a child of this JVM: a shell (our child) starts it
 * in the background and waits for it, so that its end is collected at once and
 * it never lingers as a zombie.
 */
public final class NonChildProcess implements AutoCloseable {
    private final Process shell;
    private final long pid;

    private NonChildProcess(Process shell, long pid) {
        this.shell = shell;
        this.pid = pid;
    }

    /** Starts {@code sleep seconds}, optionally prefixed by a command such as setpriv. */
    public static NonChildProcess start(int seconds, String... prefix) throws IOException {
        List<String> cmd = new ArrayList<>(List.of(prefix));
        cmd.addAll(List.of("sleep", Integer.toString(seconds)));
        String script = "\"$@\" & echo $!; wait";
        List<String> full = new ArrayList<>(List.of("sh", "-c", script, "sh"));
        full.addAll(cmd);
        Process shell = new ProcessBuilder(full).redirectErrorStream(true).start();
        BufferedReader out = new BufferedReader(new InputStreamReader(shell.getInputStream(), StandardCharsets.UTF_8));
        String line = out.readLine();
        if (line == null) {
            throw new IOException("the shell did not report the background process");
        }
        return new NonChildProcess(shell, Long.parseLong(line.trim()));
    }

    public long pid() {
        return pid;
    }

    public String pidText() {
        return Long.toString(pid);
    }

    public boolean isAlive() {
        return ProcessHandle.of(pid).map(ProcessHandle::isAlive).orElse(false);
    }

    /**
     * True once the process has ended: gone, or a zombie that its parent (the shell) has not
     * collected yet. ProcessHandle counts a zombie as alive.
     */
    public boolean hasEnded() {
        try {
            String stat = java.nio.file.Files.readString(java.nio.file.Path.of("/proc/" + pid + "/stat"));
            char state = stat.charAt(stat.lastIndexOf(')') + 2);
            return state == 'Z' || state == 'X';
        } catch (IOException e) {
            return true;
        }
    }

    /** Kills the process and waits until its parent has collected it. */
    public void end() {
        ProcessHandle.of(pid).ifPresent(ProcessHandle::destroyForcibly);
        try {
            if (!shell.waitFor(30, TimeUnit.SECONDS)) {
                shell.destroyForcibly();
            }
        } catch (InterruptedException e) {
            shell.destroyForcibly();
            Thread.currentThread().interrupt();
        }
    }

    @Override
    public void close() {
        end();
    }

    /** An id that no process can have: ids stay below pid_max. */
    public static String unusedPid() throws IOException {
        // read line-wise: procfs reports a size of 0, which whole-file reads trust
        try (BufferedReader in = Files.newBufferedReader(Path.of("/proc/sys/kernel/pid_max"))) {
            return in.readLine().trim();
        }
    }
}
