import java.io.IOException;
import java.io.InputStreamReader;
import java.io.Reader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HexFormat;
import java.util.Properties;
import java.util.TreeSet;

// Prints what java.util.Properties reads from each file named, read as UTF-8 text the way the
// server reads server.properties: "file", then one line per key in sorted order with key and
// value as hex of their UTF-8 bytes (or "refused" when the reader throws); "end" at the end.
public final class PropertiesDump {
  private PropertiesDump() {}

  public static void main(String[] args) throws IOException {
    HexFormat hex = HexFormat.of();
    StringBuilder out = new StringBuilder();
    for (String name : args) {
      out.append("file\n");
      Properties properties = new Properties();
      try (Reader reader = new InputStreamReader(Files.newInputStream(Path.of(name)), StandardCharsets.UTF_8)) {
        properties.load(reader);
      } catch (IllegalArgumentException e) {
        out.append("refused\n");
        continue;
      }
      for (String key : new TreeSet<>(properties.stringPropertyNames())) {
        out.append(hex.formatHex(key.getBytes(StandardCharsets.UTF_8))).append(' ')
           .append(hex.formatHex(properties.getProperty(key).getBytes(StandardCharsets.UTF_8))).append('\n');
      }
    }
    out.append("end\n");
    System.out.write(out.toString().getBytes(StandardCharsets.US_ASCII));
    System.out.flush();
  }
}
