# The engine's sources: settings and presets, the headset pose tracker, the frame sources and the frame
# import. Paths are relative to reconstruction/.
list(APPEND QUOR_RECON_SOURCES
  engine/src/GlobalAppState.cpp
  engine/src/ConfigurationPresets.cpp)
