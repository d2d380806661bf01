package quarvane.voicebridge;

/** Entry class the javafml loader instantiates on Forge; the placeholder does nothing. */
public final class VoiceBridgeForge {
  public VoiceBridgeForge() {}
}
