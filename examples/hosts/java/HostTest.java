// The trace lines the host's declarations produce, read with JUnit 4. Each
// case runs in a child JVM (HostTest$Child) under the C locale, its stdout
// captured to a file and decoded as UTF-8 explicitly: the platform charset
// there is ASCII, and would turn "café" into "caf??". The decoder is strict,
// so a byte the library must not print fails the case instead of reading as
// the U+FFFD a lenient decoder would put in its place.
//
//   javac -encoding UTF-8 -cp /usr/share/java/jna.jar:/usr/share/java/junit4.jar -d classes Host.java HostTest.java
//   LD_LIBRARY_PATH=PREFIX/lib java -cp classes:/usr/share/java/jna.jar:/usr/share/java/junit4.jar:/usr/share/java/hamcrest.jar \
//     org.junit.runner.JUnitCore HostTest
import static org.junit.Assert.assertEquals;

import java.io.File;
import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.ToIntBiFunction;
import java.util.stream.Collectors;
import java.util.stream.IntStream;
import org.junit.Test;
import org.junit.runner.RunWith;
import org.junit.runners.Parameterized;
import org.junit.runners.Parameterized.Parameter;
import org.junit.runners.Parameterized.Parameters;

@RunWith(Parameterized.class)
public final class HostTest {
  /** 65536 blocks of 16 hex digits, no two alike: a lost, repeated or moved block shows. */
  static final String MIB_NAME =
      IntStream.range(0, 65536).mapToObj(i -> String.format("%016x", i)).collect(Collectors.joining());

  static final Host.SizeT BUFFER_SIZE = new Host.SizeT(8);

  /** A case: the call the child makes, and the text it must print. */
  record Case(ToIntBiFunction<Host.KivIpc, byte[]> call, String line) {}

  // Each maximal ill-formed subpart is one U+FFFD: E2 82 is a cut sequence, C0
  // and AF two subparts, ED A0 80 a surrogate (three), F4 90 80 80 beyond
  // U+10FFFF (four).
  static final Map<String, Case> CASES = Map.of(
      "ill-formed name", new Case(
          (kiv, buffer) -> kiv.kiv_ipc_send(Host.cName(new byte[] {'a', (byte) 0xe2, (byte) 0x82, 'b', (byte) 0xc0,
              (byte) 0xaf, 'c', (byte) 0xed, (byte) 0xa0, (byte) 0x80, 'd', (byte) 0xf4, (byte) 0x90, (byte) 0x80,
              (byte) 0x80, 'e', (byte) 0xff}), buffer, 4),
          "Sending 4 bytes on channel: a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD\uFFFDd\uFFFD\uFFFD\uFFFD\uFFFDe\uFFFD\n"),
      "well-formed name", new Case(
          (kiv, buffer) -> kiv.kiv_ipc_recv(Host.cName("café ☕ 𝄞"), buffer, BUFFER_SIZE, 250),
          "Receiving on channel: café ☕ 𝄞 (timeout: 250ms)\n"),
      "len -1", new Case(
          (kiv, buffer) -> kiv.kiv_ipc_send(Host.cName("alpha"), buffer, -1),
          "Sending 18446744073709551615 bytes on channel: alpha\n"),
      "len INT32_MIN", new Case(
          (kiv, buffer) -> kiv.kiv_ipc_send(Host.cName("alpha"), buffer, Integer.MIN_VALUE),
          "Sending 18446744071562067968 bytes on channel: alpha\n"),
      "negative timeout", new Case(
          (kiv, buffer) -> kiv.kiv_ipc_recv(Host.cName("alpha"), buffer, BUFFER_SIZE, -250),
          "Receiving on channel: alpha (timeout: -250ms)\n"),
      "timeout INT32_MIN", new Case(
          (kiv, buffer) -> kiv.kiv_ipc_recv(Host.cName("alpha"), buffer, BUFFER_SIZE, Integer.MIN_VALUE),
          "Receiving on channel: alpha (timeout: -2147483648ms)\n"),
      "line feed in the name", new Case(
          (kiv, buffer) -> kiv.kiv_ipc_recv(Host.cName("two\nlines"), buffer, BUFFER_SIZE, 5),
          "Receiving on channel: two\nlines (timeout: 5ms)\n"),
      "1 MiB name", new Case(
          (kiv, buffer) -> kiv.kiv_ipc_send(Host.cName(MIB_NAME), buffer, 3),
          "Sending 3 bytes on channel: " + MIB_NAME + "\n"),
      "refused calls print nothing", new Case(
          (kiv, buffer) -> kiv.kiv_ipc_send(null, buffer, 3) == -1 && kiv.kiv_ipc_send(Host.cName("alpha"), null, 3) == -1
              && kiv.kiv_ipc_recv(null, buffer, BUFFER_SIZE, 7) == -1
              && kiv.kiv_ipc_recv(Host.cName("alpha"), null, new Host.SizeT(0), 7) == -1 ? 0 : 1,
          ""));

  /** Makes one case's call; its exit status is the call's result. */
  public static final class Child {
    public static void main(String[] args) {
      System.exit(CASES.get(args[0]).call().applyAsInt(Host.load(), new byte[8]));
    }
  }

  @Parameters(name = "{0}")
  public static List<Object[]> cases() {
    return CASES.keySet().stream().sorted().map(name -> new Object[] {name}).collect(Collectors.toList());
  }

  @Parameter public String name;

  @Test(timeout = 20_000)
  public void printsItsLine() throws Exception {
    File stdout = File.createTempFile("kiv-host-test", ".out");
    try {
      ProcessBuilder child = new ProcessBuilder(
          new File(System.getProperty("java.home"), "bin/java").getPath(), "-cp", System.getProperty("java.class.path"),
          Child.class.getName(), name);
      child.environment().put("LC_ALL", "C");
      child.redirectOutput(stdout).redirectError(ProcessBuilder.Redirect.INHERIT);
      Process process = child.start();
      if (!process.waitFor(10, TimeUnit.SECONDS)) {
        process.destroyForcibly();
        throw new AssertionError(name + ": the child did not end within 10 s");
      }
      assertEquals(name + ": exit status", 0, process.exitValue());
      assertEquals(name, escaped(CASES.get(name).line()), escaped(utf8(Files.readAllBytes(stdout.toPath()))));
    } finally {
      stdout.delete();
    }
  }

  /** The text with every character outside printable ASCII as \\uXXXX, for a failure readable in any locale. */
  static String escaped(String text) {
    StringBuilder all = new StringBuilder(text.length());
    text.chars().forEach(c -> all.append(c >= 0x20 && c < 0x7f && c != '\\' ? String.valueOf((char) c)
        : String.format("\\u%04X", c)));
    return all.toString();
  }

  /** Decodes strictly: an ill-formed byte is an error, not a U+FFFD. */
  static String utf8(byte[] bytes) {
    try {
      return StandardCharsets.UTF_8.newDecoder().decode(ByteBuffer.wrap(bytes)).toString();
    } catch (CharacterCodingException e) {
      throw new AssertionError("not UTF-8: " + Arrays.toString(Arrays.copyOf(bytes, Math.min(bytes.length, 64))), e);
    }
  }
}
