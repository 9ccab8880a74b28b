# The scene understanding's sources: the semantic fusion of label maps into the volume, plane segmentation
# and colliders, and the scene objects. Paths are relative to reconstruction/.
