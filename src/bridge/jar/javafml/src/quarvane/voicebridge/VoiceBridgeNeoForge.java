package quarvane.voicebridge;

/** Entry class the javafml loader instantiates on NeoForge; the placeholder does nothing. */
public final class VoiceBridgeNeoForge {
  public VoiceBridgeNeoForge() {}
}
