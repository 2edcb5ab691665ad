package tolvane.management.spi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static tolvane.management.spi.ProbeRecords.ALTERNATE_MISSING;
import static tolvane.management.spi.ProbeRecords.CHECKING;
import static tolvane.management.spi.ProbeRecords.CLASS_MISSING;
import static tolvane.management.spi.ProbeRecords.CONSTRUCTED;
import static tolvane.management.spi.ProbeRecords.FOUND;
import static tolvane.management.spi.ProbeRecords.NET_ON_THIS_RUNTIME;
import static tolvane.management.spi.ProbeRecords.OBJECT_MISSING;
import static tolvane.management.spi.ProbeRecords.SETUP_COMPLETE;
import static tolvane.management.spi.ProbeRecords.TRY_ALTERNATE;
import static tolvane.management.spi.ProbeRecords.TRY_FAMILY;

import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import tolvane.testing.ChildJvm;
import tolvane.testing.LaunchedProcess;

/**
 * The probe in a child JVM whose runtime channel class or host LogHelper is
 * missing or replaced by a stand-in (see {@link IsolatedProbeMain}): the
 * set-up failures at FINE, and a host without a working jnilog, end in null or
 * a channel, never in an exception or a JNI warning.
 */
class IsolatedRuntimeTest {
    private static final String PIPE_FAILED = "Using alternative method also failed.";

    static Stream<Arguments> channelClasses() {
        return Stream.of(
                Arguments.of("runtime", "", "channel", List.of(CHECKING, FOUND, SETUP_COMPLETE), NET_ON_THIS_RUNTIME),
                Arguments.of("missing", "", "null", List.of(CHECKING, FOUND, CLASS_MISSING), List.of()),
                Arguments.of(StandInChannelWithoutConstructors.class.getName(), "", "null",
                        List.of(CHECKING, FOUND, OBJECT_MISSING), ProbeRecords.net(TRY_ALTERNATE, ALTERNATE_MISSING)),
                Arguments.of(StandInRefusingChannel.class.getName(), "", "null",
                        List.of(CHECKING, FOUND, OBJECT_MISSING),
                        ProbeRecords.net(TRY_ALTERNATE, TRY_FAMILY, CONSTRUCTED)),
                // The runtime's class, but the library cannot see StandardProtocolFamily.
                Arguments.of("runtime", "java.net.StandardProtocolFamily", "null",
                        List.of(CHECKING, FOUND, OBJECT_MISSING),
                        ProbeRecords.net(TRY_ALTERNATE, TRY_FAMILY, "StandardProtocolFamily class equals NULL -- failed")));
    }

    @ParameterizedTest(name = "channel class {0}, hidden: {1}")
    @MethodSource("channelClasses")
    void channelSetUpFailuresAreLoggedAtFine(String channelClass, String hidden, String result, List<String> impl,
            List<String> net) throws Exception {
        String out = hidden.isEmpty() ? probe(channelClass, "real", "listener")
                : probe(channelClass, "real", "listener", hidden);
        assertTrue(out.contains("RESULT " + result + "\n"), out);
        List<ProbeRecords.Rec> records = ProbeRecords.parse(out);
        assertEquals(ProbeRecords.implRecords(impl), ProbeRecords.of(records, ProbeRecords.IMPL_LOGGER), out);
        assertEquals(ProbeRecords.netRecords(net), ProbeRecords.of(records, ProbeRecords.NET_LOGGER), out);
    }

    static Stream<Arguments> logHelpers() {
        return Stream.of(
                Arguments.of("missing", "listener", "channel"),
                Arguments.of("missing", "pipe", "null"),
                Arguments.of(StandInLogHelperWithoutJnilog.class.getName(), "listener", "channel"),
                Arguments.of(StandInLogHelperWithoutJnilog.class.getName(), "pipe", "null"));
    }

    @ParameterizedTest(name = "LogHelper {0}, {1}")
    @MethodSource("logHelpers")
    void recordsAreDroppedWhenTheHostCannotTakeThem(String logHelper, String descriptor, String result)
            throws Exception {
        String out = probe("runtime", logHelper, descriptor);
        assertTrue(out.contains("RESULT " + result + "\n"), out);
        assertEquals(List.of(), ProbeRecords.parse(out), out);
        assertFalse(out.contains("WRONG"), out);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("throwingCases")
    void exceptionOfJnilogIsDiscardedAndTheProbeGoesOn(String descriptor, String result, List<String> delivered)
            throws Exception {
        String out = probe("runtime", StandInThrowingLogHelper.class.getName(), descriptor);
        assertTrue(out.contains("RESULT " + result + "\n"), out);
        List<String> calls = Arrays.stream(out.split("\n")).filter(l -> l.startsWith("JNILOG|"))
                .map(l -> l.substring("JNILOG|".length())).toList();
        assertEquals(delivered, calls, out);
    }

    static Stream<Arguments> throwingCases() {
        List<String> listener = Stream.of(List.of(CHECKING, FOUND), NET_ON_THIS_RUNTIME, List.of(SETUP_COMPLETE))
                .flatMap(List::stream).toList();
        return Stream.of(Arguments.of("listener", "channel", listener),
                Arguments.of("pipe", "null", List.of(CHECKING, "getsockopt", "Using fd directly", "getsockopt",
                        PIPE_FAILED)));
    }

    /** Runs the probe in the isolated child; it must end normally, with no exception and no JNI warning. */
    private static String probe(String channelClass, String logHelper, String descriptor, String... hidden)
            throws Exception {
        List<String> args = new java.util.ArrayList<>(List.of(channelClass, logHelper, descriptor));
        args.addAll(List.of(hidden));
        ChildJvm.Result r = ChildJvm.run(Map.of(), List.of(), IsolatedProbeMain.class.getName(),
                args.toArray(String[]::new));
        String out = r.output();
        assertEquals(0, r.exitCode(), out);
        assertFalse(LaunchedProcess.hasJniWarnings(out), out);
        assertFalse(out.contains("THROWN"), out);
        assertTrue(out.contains("DONE\n"), out);
        return out.replaceAll("(?m)^JNILOG\\|(getsockopt|Using fd directly).*$", "JNILOG|$1");
    }
}
