#!/usr/bin/python3
"""The label accuracy of the fused room, from what a host gets: the live mesh coloured by class.

    /usr/bin/python3 scripts/label_accuracy.py <live_mesh.ply> <recording folder>

The mesh is the live adaptive mesh as DemoVision3D received it with the reconstruction's live semantic
colouring on (QUORKX_SAMPLE_LIVE_SEMANTIC=1, kept as live_mesh.ply under QUORKX_SAMPLE_OUTPUT). Each
vertex's colour names the class the module fused there (chair red, floor green, wall blue, ceiling
(192,192,0), table (0,192,192), bed (192,0,192), grey 32: no class). The truth is the class of the nearest
triangle of groundtruth/room.obj (its groups begin with the class name: "wall_north", "table_leg_0").

What it measures, and what not: the live mesh is the adaptive mesh of the volume as the host has received
it (DemoVision3D keeps the newest piece of every sector; the live extraction sends the sectors in view
that changed), so parts of the room the path never had in view have no vertices, and a class without
vertices gets no line; its vertices are unevenly spread (flat parts get fewer); figures are given per
vertex and weighted by the area around each vertex (a third of its triangles' areas). Vertices farther
than 5 cm from any true surface are left out of the accuracy (their truth is not defined; their share is
printed). The labels are the fused labels as the live output paints them, not the labels of the exported
room (the export carries none), and a vertex the module painted grey counts as wrong for its true class.

Before the classes it prints the mesh's triangles with an edge longer than 30 cm (a surface the volume's
samples do not carry: the live mesh's cells are a few centimetres on measured surface) with the longest
edge, and the live mesh's area more than 5 cm off the true room with the share of it those long triangles
make (each triangle cut into pieces of about 2 cm, scripts/off_room.py).

Prints one line per true class (vertices, share labelled right, share with no class, the wrong class most
often given) and the overall accuracy; exits 1 with a message when a file is missing or the mesh is empty.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# The colours the reconstruction's live semantic switch paints, by class name.
PALETTE = {
    "chair": (255, 0, 0),
    "floor": (0, 255, 0),
    "wall": (0, 0, 255),
    "ceiling": (192, 192, 0),
    "table": (0, 192, 192),
    "bed": (192, 0, 192),
}
NONE = "none"
NEAR = 0.05  # metres: a vertex farther from every true surface has no true class
LONG = 0.30  # metres: a triangle with a longer edge is a long triangle


def fail(message):
    print("label_accuracy: " + message, file=sys.stderr)
    sys.exit(1)


def read_ply(path):
    """Binary little-endian PLY as DemoVision3D writes it: float x y z, uchar red green blue, triangles."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.find(b"end_header\n")
    if not data.startswith(b"ply\n") or end < 0:
        fail("%s is not a PLY file" % path)
    header = data[:end].decode("ascii", "replace").split("\n")
    counts = {}
    for line in header:
        words = line.split()
        if len(words) == 3 and words[0] == "element":
            counts[words[1]] = int(words[2])
    nv, nf = counts.get("vertex", 0), counts.get("face", 0)
    body = data[end + len(b"end_header\n"):]
    vtype = np.dtype([("p", "<f4", 3), ("c", "u1", 3)])
    ftype = np.dtype([("n", "u1"), ("i", "<i4", 3)])
    if len(body) != nv * vtype.itemsize + nf * ftype.itemsize:
        fail("%s: the body's size does not match its header (%d vertices, %d triangles)" % (path, nv, nf))
    v = np.frombuffer(body, vtype, nv)
    faces = np.frombuffer(body, ftype, nf, offset=nv * vtype.itemsize)
    return v["p"].astype(np.float64), v["c"], faces["i"].astype(np.int64)


def read_room(path):
    """room.obj's vertices and triangles, with the class name of each triangle's group."""
    vertices, triangles, classes = [], [], []
    group = NONE
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "v":
                vertices.append([float(x) for x in words[1:4]])
            elif words[0] == "g":
                group = words[1].split("_")[0] if len(words) > 1 else NONE
            elif words[0] == "f":
                idx = [int(w.split("/")[0]) - 1 for w in words[1:]]
                for k in range(1, len(idx) - 1):  # a polygon as a fan
                    triangles.append([idx[0], idx[k], idx[k + 1]])
                    classes.append(group)
    return np.array(vertices), np.array(triangles, dtype=np.int64), np.array(classes)


def main():
    if len(sys.argv) != 3:
        fail("usage: label_accuracy.py <live_mesh.ply> <recording folder>")
    mesh_path, recording = sys.argv[1], sys.argv[2]
    room_path = os.path.join(recording, "groundtruth", "room.obj")
    for need in (mesh_path, room_path):
        if not os.path.exists(need):
            fail("no file " + need)
    points, colours, faces = read_ply(mesh_path)
    if points.shape[0] == 0 or faces.shape[0] == 0:
        fail("the live mesh %s is empty" % mesh_path)
    try:
        import open3d as o3d
    except ImportError:
        fail("Open3D is missing for /usr/bin/python3 (scripts/install-deps.sh installs python3-open3d)")

    names = list(PALETTE) + [NONE]
    palette = np.array([PALETTE[n] for n in PALETTE], dtype=np.int64)
    key = colours.astype(np.int64) @ np.array([65536, 256, 1])
    given = np.full(points.shape[0], len(PALETTE))  # no class unless a class's colour
    for i, rgb in enumerate(palette):
        given[key == rgb @ np.array([65536, 256, 1])] = i
    grey = np.all(colours == 32, axis=1)
    if np.mean((given == len(PALETTE)) & ~grey) > 0.5:
        fail("most vertices are in no class's colour: was the live semantic colouring on?")

    # Area around each vertex: a third of each of its triangles.
    a, b, c = points[faces[:, 0]], points[faces[:, 1]], points[faces[:, 2]]
    area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1)
    weight = np.zeros(points.shape[0])
    for k in range(3):
        np.add.at(weight, faces[:, k], area / 3.0)

    from off_room import longest_edges, off_area, room_scene
    rv, rt, rclass = read_room(room_path)
    scene = room_scene(rv, rt)
    # The live output is in the reconstruction's world: the standing space of room.obj with z negated
    # (the dataset's world, tools/README.md).
    query = (points * np.array([1.0, 1.0, -1.0])).astype(np.float32)
    closest = scene.compute_closest_points(o3d.core.Tensor(query))
    nearest = closest["points"].numpy().astype(np.float64)
    distance = np.linalg.norm(nearest - query, axis=1)
    truth_class = rclass[closest["primitive_ids"].numpy().astype(np.int64)]
    near = distance < NEAR
    print("live mesh: %d vertices, %d triangles; %.1f %% of the vertices within %.0f cm of the true room "
          "(median distance %.2f cm)" % (points.shape[0], faces.shape[0], 100.0 * np.mean(near), NEAR * 100,
                                        100.0 * np.median(distance)))
    world = query.astype(np.float64)
    longest = longest_edges(world, faces)
    long_ones = longest > LONG
    off = off_area(world, faces, scene, NEAR)
    print("long triangles: %d of %d with an edge longer than %.0f cm (longest %.2f m), %.2f of %.1f m^2"
          % (int(np.sum(long_ones)), faces.shape[0], LONG * 100, float(np.max(longest)) if faces.size else 0.0,
             np.sum(area[long_ones]), np.sum(area)))
    print("mesh area more than %.0f cm off the room: %.2f m^2 (%.1f %% of the mesh), %.1f %% of it in long triangles"
          % (NEAR * 100, np.sum(off), 100.0 * np.sum(off) / max(np.sum(area), 1e-12),
             100.0 * np.sum(off[long_ones]) / max(np.sum(off), 1e-12)))
    truth = np.array([names.index(t) if t in names else len(PALETTE) for t in truth_class])
    right = near & (given == truth)
    for i, name in enumerate(names[:-1]):
        mine = near & (truth == i)
        if not np.any(mine):
            continue
        wrong = given[mine & ~right & (given != len(PALETTE))]
        most = names[np.bincount(wrong, minlength=len(names)).argmax()] if wrong.size else "-"
        print("%-8s %6d vertices: %5.1f %% right (%5.1f %% by area), %5.1f %% no class, most often wrong: %s"
              % (name, int(np.sum(mine)), 100.0 * np.mean(right[mine]),
                 100.0 * np.sum(weight[mine & right]) / max(np.sum(weight[mine]), 1e-12),
                 100.0 * np.mean(given[mine] == len(PALETTE)), most))
    print("overall: %.1f %% of the vertices labelled right (%.1f %% by area), %.1f %% with no class"
          % (100.0 * np.mean(right[near]), 100.0 * np.sum(weight[right]) / max(np.sum(weight[near]), 1e-12),
             100.0 * np.mean(given[near] == len(PALETTE))))


if __name__ == "__main__":
    main()
