import java.io.File;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import javax.xml.parsers.DocumentBuilderFactory;
import org.w3c.dom.Element;
import org.w3c.dom.NodeList;

/**
 * The skipped test cases of a CTest run, from its JUnit-style report
 * ({@code ctest --output-junit FILE}), counted by reason.
 *
 * <p>CTest counts a JUnit class, or a whole inner suite, as one test and names
 * its skipped tests without their reasons. So every runner prints one line per
 * skipped case, {@code SKIPPED<TAB>name<TAB>reason}; a GoogleTest case that
 * CTest itself marked skipped gives its reason in GoogleTest's own form.
 *
 * <pre>
 *   java SkipSummary.java REPORT           one line per reason with its count
 *   java SkipSummary.java --list REPORT    the SKIPPED lines themselves (for an outer run)
 * </pre>
 *
 * <p>A reason is grouped by its text up to the first ": " (so "needs root: to
 * become daemon" counts as "needs root").
 */
public final class SkipSummary {
    private SkipSummary() {}

    record Skip(String name, String reason) {}

    public static void main(String[] args) throws Exception {
        boolean list = args.length == 2 && args[0].equals("--list");
        File report = new File(args[list ? 1 : 0]);
        if (!report.isFile()) {
            return;
        }
        List<Skip> skips = read(report);
        if (list) {
            for (Skip s : skips) {
                System.out.println("SKIPPED\t" + s.name() + "\t" + s.reason());
            }
            return;
        }
        if (skips.isEmpty()) {
            System.out.println("No test case was skipped.");
            return;
        }
        Map<String, Map<String, Integer>> byReason = new TreeMap<>();
        for (Skip s : skips) {
            String reason = s.reason();
            String group = group(reason);
            String detail = reason.length() > group.length() ? reason.substring(group.length() + 2) : "";
            byReason.computeIfAbsent(group, g -> new TreeMap<>()).merge(detail, 1, Integer::sum);
        }
        System.out.println("Skipped test cases by reason (" + skips.size() + " in all; each with its name in "
                + report + "):");
        byReason.entrySet().stream()
                .sorted((a, b) -> total(b.getValue()) - total(a.getValue()))
                .forEach(e -> {
                    System.out.printf("  %5d skipped: %s%n", total(e.getValue()), e.getKey());
                    if (e.getValue().size() > 1 || !e.getValue().containsKey("")) {
                        e.getValue().entrySet().stream()
                                .sorted((a, b) -> b.getValue() - a.getValue())
                                .forEach(d -> System.out.printf("        %5d %s%n", d.getValue(),
                                        d.getKey().isEmpty() ? "(no detail)" : d.getKey()));
                    }
                });
    }

    static int total(Map<String, Integer> counts) {
        return counts.values().stream().mapToInt(Integer::intValue).sum();
    }

    static String group(String reason) {
        int colon = reason.indexOf(": ");
        return colon > 0 ? reason.substring(0, colon) : reason;
    }

    static List<Skip> read(File report) throws Exception {
        DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
        factory.setFeature("http://apache.org/xml/features/disallow-doctype-decl", true);
        NodeList cases = factory.newDocumentBuilder().parse(report).getElementsByTagName("testcase");
        List<Skip> skips = new ArrayList<>();
        for (int i = 0; i < cases.getLength(); i++) {
            Element testcase = (Element) cases.item(i);
            String name = testcase.getAttribute("name");
            NodeList out = testcase.getElementsByTagName("system-out");
            String[] lines = out.getLength() == 0 ? new String[0] : out.item(0).getTextContent().split("\n");
            for (String line : lines) {
                if (line.startsWith("SKIPPED\t")) {
                    String[] f = line.split("\t", 3);
                    skips.add(new Skip(f.length > 1 ? f[1] : name, f.length > 2 ? f[2].strip() : "no reason given"));
                }
            }
            if ("notrun".equals(testcase.getAttribute("status"))
                    && testcase.getElementsByTagName("skipped").getLength() > 0) {
                skips.add(new Skip(name, ownReason(lines)));
            }
        }
        return skips;
    }

    // GoogleTest prints "file:line: Skipped", the message, then "[  SKIPPED ]";
    // a script that exits with CTest's skip code says why on its last line.
    static String ownReason(String[] lines) {
        for (int i = 0; i < lines.length; i++) {
            if (lines[i].endsWith(": Skipped")) {
                StringBuilder message = new StringBuilder();
                for (int j = i + 1; j < lines.length && !lines[j].startsWith("[  SKIPPED ]"); j++) {
                    message.append(message.length() == 0 ? "" : " ").append(lines[j].strip());
                }
                return message.length() == 0 ? "no reason given" : message.toString();
            }
        }
        for (int i = lines.length - 1; i >= 0; i--) {
            if (!lines[i].isBlank() && !lines[i].startsWith("SKIPPED\t")) {
                return lines[i].strip();
            }
        }
        return "no reason given";
    }
}
