package tolvane.testing;

import tolvane.management.nativ.process.CurrentProcess;

/** Prints NAME=[value] (or NAME=null) for each variable named, as CurrentProcess.getenv answers. */
public final class GetenvMain {
    private GetenvMain() {}

    public static void main(String[] args) {
        for (String name : args) {
            String value = CurrentProcess.getenv(name);
            System.out.println(name + "=" + (value == null ? "null" : "[" + value + "]"));
        }
    }
}
