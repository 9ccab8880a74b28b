#!/usr/bin/python3
"""The exported plane mesh colliders against the recording's ground truth, for scripts/demo.sh.

    /usr/bin/python3 scripts/collider_accuracy.py <room_cld.obj> <recording folder>

The collider file is the one the room export writes beside the room (exportCollider), in the export's
coordinate system 0, the standing space of groundtruth/room.obj. Of its plane mesh colliders (the groups
named PlaneMeshCollider...) it prints the area and the part of it more than 10 cm from the true room's
surface (its sides, boxes and furniture): a collider there stands in empty air or inside a solid.
Exits 1 with a message when a file is missing or the file holds no plane mesh collider.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from off_room import areas, off_area, room_scene  # noqa: E402
from label_accuracy import read_room  # noqa: E402
from render_understood_room import read_obj_groups  # noqa: E402

FAR = 0.10  # metres


def fail(message):
    print("collider_accuracy: " + message, file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) != 3:
        fail("usage: collider_accuracy.py <room_cld.obj> <recording folder>")
    colliders, recording = sys.argv[1], sys.argv[2]
    room_path = os.path.join(recording, "groundtruth", "room.obj")
    for need in (colliders, room_path):
        if not os.path.exists(need):
            fail("no file " + need)
    try:
        import open3d  # noqa: F401
    except ImportError:
        fail("Open3D is missing for /usr/bin/python3 (scripts/install-deps.sh installs python3-open3d)")
    vertices, groups = read_obj_groups(colliders)
    mesh = [name for name in groups if name.startswith("PlaneMeshCollider")]
    if not mesh:
        fail("%s holds no plane mesh collider" % colliders)
    faces = np.concatenate([groups[name] for name in mesh]).reshape(-1, 3)
    rv, rt, _ = read_room(room_path)
    off = off_area(vertices, faces, room_scene(rv, rt), FAR)
    total = np.sum(areas(vertices, faces))
    print("plane mesh colliders: %d, %.1f m^2; %.1f m^2 (%.1f %%) more than %.0f cm off the room"
          % (len(mesh), total, np.sum(off), 100.0 * np.sum(off) / max(total, 1e-12), FAR * 100))


if __name__ == "__main__":
    main()
