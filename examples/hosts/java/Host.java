// Java's usual mistake is declaring a name as String: JNA then encodes it with
// the platform charset (jna.encoding, else the JVM's native encoding), which
// under the C locale is ASCII and turns "café" into "caf?". Here a name is a
// byte[] encoded as UTF-8 on purpose and ended by the 0 the library reads up
// to (without it the library reads past the array). size_t is a type of its
// own, as wide as the platform's, rather than an int, whose upper half the
// calling convention leaves undefined. JNA copies each array for the call, so
// the collector cannot take it while the library runs.
//
// Compiled with javac -encoding UTF-8 -cp /usr/share/java/jna.jar (javac too
// reads this file in the platform charset unless told), run with java -cp and
// LD_LIBRARY_PATH naming the library's folder when it is not installed where
// the dynamic loader looks. Prints nothing itself: the trace lines are the
// library's, on fd 1.
import com.sun.jna.IntegerType;
import com.sun.jna.Library;
import com.sun.jna.Native;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

public final class Host {
  /** size_t: unsigned, Native.SIZE_T_SIZE bytes wide. */
  public static final class SizeT extends IntegerType {
    private static final long serialVersionUID = 1L;

    public SizeT() {
      this(0);
    }

    public SizeT(long value) {
      super(Native.SIZE_T_SIZE, value, true);
    }
  }

  public interface KivIpc extends Library {
    int kiv_ipc_send(byte[] channel, byte[] data, int len);

    int kiv_ipc_recv(byte[] channel, byte[] buf, SizeT bufLen, int timeoutMs);
  }

  /** The bytes of a name, with the 0 the library stops at. */
  static byte[] cName(byte[] bytes) {
    return Arrays.copyOf(bytes, bytes.length + 1);
  }

  static byte[] cName(String text) {
    return cName(text.getBytes(StandardCharsets.UTF_8));
  }

  /** Loads the library by SONAME, the name the runtime package installs. */
  static KivIpc load() {
    return Native.load("libkiv_ipc.so.1", KivIpc.class);
  }

  public static void main(String[] args) {
    KivIpc kiv = load();
    byte[] buffer = new byte[8];
    // 0xff is no UTF-8 a String can encode to, so this name is spelled as bytes; it shows as U+FFFD.
    byte[] oddName = cName(new byte[] {'c', 'a', 'f', (byte) 0xff});
    Object[][] checks = {
      {"send", kiv.kiv_ipc_send(oddName, buffer, -1), 0},
      {"recv", kiv.kiv_ipc_recv(cName("consumer"), buffer, new SizeT(buffer.length), -5), 0},
      {"send with no name", kiv.kiv_ipc_send(null, buffer, 3), -1},
      {"recv with no buffer", kiv.kiv_ipc_recv(cName("consumer"), null, new SizeT(0), 7), -1},
    };
    boolean failed = false;
    for (Object[] check : checks) {
      if (!check[1].equals(check[2])) {
        System.err.printf("java host: %s returned %s, not %s%n", check);
        failed = true;
      }
    }
    System.exit(failed ? 1 : 0);
  }
}
