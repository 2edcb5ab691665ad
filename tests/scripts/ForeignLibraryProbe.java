import java.nio.file.Files;
import java.nio.file.Path;
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;

/**
 * Starts /bin/true through the library (printing "started" or the refusal), then every
 * mapping of a libnativeprocess.so in this process, as "mapped <path>".
 */
public class ForeignLibraryProbe {
    public static void main(String[] args) throws Exception {
        try (NativeProcess p = ProcessRequest.of("/bin/true").start()) {
            p.waitFor();
            System.out.println("started");
        } catch (UnsatisfiedLinkError e) {
            System.out.println("refused: " + e.getMessage());
        }
        Files.readAllLines(Path.of("/proc/self/maps")).stream()
                .filter(line -> line.endsWith("libnativeprocess.so"))
                .map(line -> "mapped " + line.substring(line.indexOf('/')))
                .distinct()
                .forEach(System.out::println);
    }
}
