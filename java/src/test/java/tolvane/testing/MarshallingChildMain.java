package tolvane.testing;

import java.util.HexFormat;

/**
 * Child JVM of the marshalling tests, run in a locale whose codepage cannot
 * hold every character: prints the native bytes of a few conversions as
 * "ENTRY:<hex>" and the trace records as "RECORD:<message>".
 */
public final class MarshallingChildMain {
    private MarshallingChildMain() {}

    public static void main(String[] args) {
        try (RecordingHandler h = new RecordingHandler("tolvane.management.nativ.process")) {
            for (byte[] entry : MarshallingHooks.strings(new String[] {"plain", "caf\u00e9"})) {
                System.out.println("ENTRY:" + HexFormat.of().formatHex(entry));
            }
            System.out.println("ENTRY:" + HexFormat.of().formatHex(MarshallingHooks.string("caf\u00e9s", 5)));
            for (String m : h.messages()) {
                System.out.println("RECORD:" + m.replaceAll("[^\\x20-\\x7e]", "?"));
            }
        }
    }
}
