package tolvane.management.spi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static tolvane.management.spi.ProbeRecords.BOUNDFD_MISSING;
import static tolvane.management.spi.ProbeRecords.BUILDING;
import static tolvane.management.spi.ProbeRecords.CONSTRUCTED;
import static tolvane.management.spi.ProbeRecords.FD2_MISSING;
import static tolvane.management.spi.ProbeRecords.FIELDS_FOUND;
import static tolvane.management.spi.ProbeRecords.INUSE_MISSING;
import static tolvane.management.spi.ProbeRecords.LOOKING;
import static tolvane.management.spi.ProbeRecords.TRY_ALTERNATE;
import static tolvane.management.spi.ProbeRecords.TRY_FAMILY;

import java.io.FileDescriptor;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import tolvane.testing.ChildJvm;
import tolvane.testing.LaunchedProcess;
import tolvane.testing.ClassFiles;

/**
 * Runtimes whose FileDescriptor has the fields fd2, boundfd and fdinuse: this
 * JDK's own class with the fields added (nothing else changed) is put in place
 * of the real one with --patch-module in a child JVM.
 */
class FileDescriptorFieldsTest {
    static Stream<Arguments> fieldSets() {
        return Stream.of(
                // all three: set, the channel is built as usual
                Arguments.of(List.of("fd2", "boundfd", "fdinuse"), List.of(FIELDS_FOUND), "-1", "FD", "FD"),
                // only some of them: none is set
                Arguments.of(List.of("fd2", "boundfd"), List.of(INUSE_MISSING), "0", "0", "missing"),
                Arguments.of(List.of("fdinuse"), List.of(FD2_MISSING, BOUNDFD_MISSING), "missing", "missing", "0"),
                Arguments.of(List.of("fd2", "fdinuse"), List.of(BOUNDFD_MISSING), "0", "missing", "0"));
    }

    @ParameterizedTest(name = "fields {0}")
    @MethodSource("fieldSets")
    void extraFieldsAreSetOnlyWhenAllThreeExist(List<String> fields, List<String> fieldLines, String fd2,
            String boundfd, String fdinuse, @TempDir Path patch) throws Exception {
        Path classFile = patch.resolve("java/io/FileDescriptor.class");
        Files.createDirectories(classFile.getParent());
        Files.write(classFile,
                ClassFiles.withIntFields(ClassFiles.bytesOf(FileDescriptor.class), fields.toArray(String[]::new)));

        ChildJvm.Result r = ChildJvm.run(Map.of(), List.of("--patch-module", "java.base=" + patch),
                FileDescriptorFieldsMain.class.getName());
        String out = r.output();
        assertEquals(0, r.exitCode(), out);
        assertFalse(LaunchedProcess.hasJniWarnings(out), out);
        assertTrue(out.contains("ACCEPTED\n"), out);

        Matcher m = Pattern.compile("(?m)^FD (\\d+)$").matcher(out);
        assertTrue(m.find(), out);
        String fd = m.group(1);
        assertTrue(out.contains("FIELD fd=" + fd + "\n"), out);
        assertTrue(out.contains("FIELD fd2=" + fd2 + "\n"), out);
        assertTrue(out.contains("FIELD boundfd=" + boundfd.replace("FD", fd) + "\n"), out);
        assertTrue(out.contains("FIELD fdinuse=" + fdinuse.replace("FD", fd) + "\n"), out);

        List<String> net = new ArrayList<>(List.of(BUILDING, LOOKING));
        net.addAll(fieldLines);
        net.addAll(List.of(TRY_ALTERNATE, TRY_FAMILY, CONSTRUCTED));
        assertEquals(ProbeRecords.netRecords(net),
                ProbeRecords.of(ProbeRecords.parse(out), ProbeRecords.NET_LOGGER), out);
    }
}
