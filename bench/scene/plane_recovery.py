#!/usr/bin/python3
"""Planes found on an exported room against the recording's true planes, for bench_planes.

    /usr/bin/python3 plane_recovery.py prepare <exported room .ply/.obj (coordinate system 0)> <mesh.bin>
    /usr/bin/python3 plane_recovery.py evaluate <recording folder> <bench_planes output folder> <mesh.bin>
    /usr/bin/python3 plane_recovery.py colliders <recording folder> <room_cld.obj> [<mesh.bin>]
    /usr/bin/python3 plane_recovery.py readback <file>...
    /usr/bin/python3 plane_recovery.py selftest

prepare: the room read back by Open3D, its vertices welded (the export's cubes and sub-meshes share no
vertex), area-weighted vertex normals, written for bench_planes (uint32 V, uint32 T, positions, normals,
indices).

evaluate: the true planes are the room's floor, ceiling and four walls and the tops of the table and bed
boxes (groundtruth/scene.json, standing space). Each is sampled on a 2 cm grid; a sample counts as seen
when the exported room holds a vertex within 2 cm of it. The seen samples of a true plane come in pieces
where the path saw it only in places (the floor between the furniture): samples up to 6 cm apart (gaps of
up to two samples) are one piece, and each piece is judged on its own, since no region grown over the
mesh, nor its convex outline, spans the unseen floor between two pieces. A piece's seen area is the
convex hull of its samples (what a plane's convex outline can cover). A found plane belongs to the true
plane that most of its vertices lie on (within 5 cm of the face), and to the piece of it that most of
those vertices lie over. Per piece of 0.5 m^2 seen or more, the largest found plane on it: normal angle
(degrees), offset (cm: the found centre's distance from the true plane), area against the seen area. A
piece passes with angle <= 3, offset <= 2 cm, area within 15 %. Per found plane: its vertices projected
onto the plane, the 90th percentile of their distance to the nearest true surface (room sides and every
box), which must stay within 5 cm.

readback: each file read by Open3D, its vertex and triangle counts.

selftest: the pieces of a small made-up floor, against their known areas; and the colliders' judgement
on a made-up room.

colliders: the convex colliders of a collider file "_cld.obj" (coordinate system 0) against the true
planes: per collider its name's normal and area, the true plane its fan centre lies on (within 5 cm,
normal within 10 degrees) with the angle and offset. Given the room's mesh.bin as well, the colliders are
judged as evaluate judges found planes: per seen piece of 0.5 m^2 or more the largest collider on its
plane that mostly lies over it, and per collider the 90th percentile of the distance to the nearest true surface over
its area.
"""
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "surface"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from room_check import room_distance  # noqa: E402
from room_accuracy import dataset_frames, seen_mask  # noqa: E402

STEP = 0.02


def prepare(mesh_path, out_path):
    import open3d as o3d

    mesh = o3d.io.read_triangle_mesh(mesh_path, enable_post_processing=False)
    n0 = len(mesh.vertices)
    mesh.remove_duplicated_vertices()
    mesh.remove_degenerate_triangles()
    mesh.remove_unreferenced_vertices()
    mesh.compute_vertex_normals()
    V = np.asarray(mesh.vertices, dtype=np.float32)
    N = np.asarray(mesh.vertex_normals, dtype=np.float32)
    T = np.asarray(mesh.triangles, dtype=np.uint32)
    with open(out_path, "wb") as f:
        f.write(struct.pack("<II", V.shape[0], T.shape[0]))
        f.write(V.tobytes())
        f.write(N.tobytes())
        f.write(T.tobytes())
    print("prepared %s: %d vertices read, %d after welding, %d triangles" % (out_path, n0, V.shape[0], T.shape[0]))


def read_mesh_bin(path):
    data = open(path, "rb").read()
    v, t = struct.unpack_from("<II", data, 0)
    off = 8
    V = np.frombuffer(data, dtype=np.float32, count=3 * v, offset=off).reshape(v, 3).astype(np.float64)
    return V


def hull_area(pts):
    """Area of the 2D convex hull (monotone chain)."""
    pts = sorted(set(map(tuple, np.round(pts, 6))))
    if len(pts) < 3:
        return 0.0

    def cross(o, a, b):
        return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])

    lower, upper = [], []
    for p in pts:
        while len(lower) >= 2 and cross(lower[-2], lower[-1], p) <= 0:
            lower.pop()
        lower.append(p)
    for p in reversed(pts):
        while len(upper) >= 2 and cross(upper[-2], upper[-1], p) <= 0:
            upper.pop()
        upper.append(p)
    h = np.array(lower[:-1] + upper[:-1])
    x, y = h[:, 0], h[:, 1]
    return 0.5 * abs(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1)))


def true_planes(scene):
    room = scene["room"]
    lo, hi = np.array(room["min"]), np.array(room["max"])
    faces = [
        ("floor", 1, lo[1], (lo[0], hi[0]), (lo[2], hi[2])),
        ("ceiling", 1, hi[1], (lo[0], hi[0]), (lo[2], hi[2])),
        ("wall x-", 0, lo[0], (lo[1], hi[1]), (lo[2], hi[2])),
        ("wall x+", 0, hi[0], (lo[1], hi[1]), (lo[2], hi[2])),
        ("wall z-", 2, lo[2], (lo[0], hi[0]), (lo[1], hi[1])),
        ("wall z+", 2, hi[2], (lo[0], hi[0]), (lo[1], hi[1])),
    ]
    for b in room["boxes"]:
        if b["label"] in (1, 10):  # bed and table
            bl, bh = np.array(b["min"]), np.array(b["max"])
            faces.append((b["name"] + " top", 1, bh[1], (bl[0], bh[0]), (bl[2], bh[2])))
    return faces


def face_axes(axis):
    return [a for a in range(3) if a != axis]


def face_samples(face):
    _, axis, value, r0, r1 = face
    a0, a1 = face_axes(axis)
    u = np.arange(r0[0] + STEP / 2, r0[1], STEP)
    v = np.arange(r1[0] + STEP / 2, r1[1], STEP)
    uu, vv = np.meshgrid(u, v)
    p = np.zeros((uu.size, 3))
    p[:, axis] = value
    p[:, a0] = uu.ravel()
    p[:, a1] = vv.ravel()
    return p


def face_cells(p, face):
    """Grid cells (2 cm) of points in the face's own two coordinates, as face_samples lays them out."""
    _, axis, _, r0, r1 = face
    a0, a1 = face_axes(axis)
    return (np.floor((p[:, a0] - r0[0]) / STEP).astype(np.int64), np.floor((p[:, a1] - r1[0]) / STEP).astype(np.int64))


def grid_shape(face):
    _, _, _, r0, r1 = face
    return (len(np.arange(r0[0] + STEP / 2, r0[1], STEP)), len(np.arange(r1[0] + STEP / 2, r1[1], STEP)))


def dilate(mask, r):
    out = mask.copy()
    for du in range(-r, r + 1):
        for dv in range(-r, r + 1):
            shifted = np.zeros_like(mask)
            shifted[max(0, du):mask.shape[0] + min(0, du), max(0, dv):mask.shape[1] + min(0, dv)] = \
                mask[max(0, -du):mask.shape[0] + min(0, -du), max(0, -dv):mask.shape[1] + min(0, -dv)]
            out |= shifted
    return out


def pieces(seen_grid, bridge=1):
    """Labels (1, 2, ...; 0 for unseen) of the pieces of a seen grid: 8-connected once every seen cell is
    widened by the bridge, so that cells up to 2 * bridge apart (gaps of that many cells) are one piece."""
    grown = dilate(seen_grid, bridge)
    label = np.zeros(seen_grid.shape, dtype=np.int64)
    count = 0
    for start in zip(*np.nonzero(grown)):
        if label[start]:
            continue
        count += 1
        label[start] = count
        stack = [start]
        while stack:
            a, b = stack.pop()
            for da in (-1, 0, 1):
                for db in (-1, 0, 1):
                    q = (a + da, b + db)
                    if 0 <= q[0] < grown.shape[0] and 0 <= q[1] < grown.shape[1] and grown[q] and not label[q]:
                        label[q] = count
                        stack.append(q)
    return np.where(seen_grid, label, 0), count, label


def seen_pieces(face, samples, seen):
    """The pieces of a true plane's seen samples, largest first: a grid of piece numbers (1, 2, ...; the
    bridged cells around each piece carry its number too, 0 elsewhere) and per piece its seen area and the
    area of its samples' convex hull."""
    a0, a1 = face_axes(face[1])
    cu, cv = face_cells(samples, face)
    grid = np.zeros(grid_shape(face), dtype=bool)
    grid[cu[seen], cv[seen]] = True
    seen_label, count, bridged = pieces(grid)
    flat = seen_label[cu, cv]
    stats = []
    for g in range(1, count + 1):
        mine = flat == g
        stats.append((mine.sum() * STEP * STEP, hull_area(samples[mine][:, [a0, a1]]) if mine.sum() >= 3 else 0.0))
    order = sorted(range(count), key=lambda g: -stats[g][0])
    relabel = np.zeros(count + 1, dtype=np.int64)
    for rank, g in enumerate(order):
        relabel[g + 1] = rank + 1
    return relabel[bridged], [stats[g] for g in order]


def selftest():
    """The pieces of a floor seen in three patches: two 1 m squares 1 m apart, a 0.5 m strip 4 cm beside
    the first (one piece with it) and a second strip 8 cm beside the second (a piece of its own)."""
    face = ("floor", 1, 0.0, (0.0, 4.0), (0.0, 2.0))
    p = face_samples(face)
    x, z = p[:, 0], p[:, 2]
    seen = (x < 1.0) & (z < 1.0)
    seen |= (x > 1.04) & (x < 1.54) & (z < 1.0)
    seen |= (x > 2.0) & (x < 3.0) & (z < 1.0)
    seen |= (x > 3.08) & (x < 3.58) & (z < 1.0)
    grid, stats = seen_pieces(face, p, seen)
    areas = [round(a, 2) for a, _ in stats]
    hulls = [round(h, 2) for _, h in stats]
    expect = ([1.5, 1.0, 0.5], [1.49, 0.96, 0.47])
    ok = (areas, hulls) == expect
    # A found plane's vertices over the second square fall on piece 2.
    cu, cv = face_cells(np.array([[2.5, 0.0, 0.5], [2.99, 0.0, 0.01]]), face)
    ok &= list(grid[cu, cv]) == [2, 2]
    print("pieces %s, hulls %s (expected %s, %s); a point over the second square in piece %s: %s" %
          (areas, hulls, expect[0], expect[1], list(grid[cu, cv]), "ok" if ok else "FAILED"))
    return 0 if ok else 1


def face_distance(p, face, margin=0.05):
    """Distance to the face's plane for points over the face (widened by the margin), else infinite."""
    _, axis, value, r0, r1 = face
    a0, a1 = face_axes(axis)
    inside = (p[:, a0] >= r0[0] - margin) & (p[:, a0] <= r0[1] + margin)
    inside &= (p[:, a1] >= r1[0] - margin) & (p[:, a1] <= r1[1] + margin)
    d = np.abs(p[:, axis] - value)
    d[~inside] = np.inf
    return d


def seen_faces(faces, frames, V):
    """Per true plane the area the dataset's frames saw, and its seen pieces: (piece label grid with the
    bridged cells, [(seen m^2, hull m^2)])."""
    import open3d as o3d

    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(V))
    dataset_area, face_pieces = [], []
    for face in faces:
        p = face_samples(face)
        world = p * np.array([1.0, 1.0, -1.0])
        seen_by_frames, _ = seen_mask(world, frames)
        # What the path saw is what the exported room holds: samples within 2 cm of a mesh vertex.
        near = np.asarray(o3d.geometry.PointCloud(o3d.utility.Vector3dVector(p)).compute_point_cloud_distance(cloud))
        seen = near < 0.02
        dataset_area.append(seen_by_frames.sum() * STEP * STEP)
        face_pieces.append(seen_pieces(face, p, seen))
    return dataset_area, face_pieces


def owning_piece(members, faces, face_pieces):
    """The true plane most of the points lie on (within 5 cm of its face; -1 for none) and the piece of it
    that most of those points lie over (1, 2, ...; 0 for none)."""
    counts = [np.sum(face_distance(members, f) < 0.05) for f in faces]
    if not len(members) or max(counts) <= 0.5 * len(members):
        return -1, 0
    owner = int(np.argmax(counts))
    f = faces[owner]
    on = members[face_distance(members, f) < 0.05]
    cu, cv = face_cells(on, f)
    grid = face_pieces[owner][0]
    ok = (cu >= 0) & (cv >= 0) & (cu < grid.shape[0]) & (cv < grid.shape[1])
    hits = np.bincount(grid[cu[ok], cv[ok]], minlength=len(face_pieces[owner][1]) + 1)
    hits[0] = 0
    return owner, int(np.argmax(hits)) if hits.max() > 0 else 0


def evaluate(recording, folder, mesh_bin):
    scene = json.load(open(os.path.join(recording, "groundtruth", "scene.json")))
    frames = dataset_frames(os.path.join(recording, "groundtruth", "dataset"))
    V = read_mesh_bin(mesh_bin)
    result = json.load(open(os.path.join(folder, "planes.json")))
    faces = true_planes(scene)
    dataset_area, face_pieces = seen_faces(faces, frames, V)
    print("recording %s: %d dataset frames; mesh %d vertices; bench: %d repetitions, %d threads" %
          (recording, len(frames), V.shape[0], result["reps"], result["threads"]))
    print("times (median): ours FindPlanes %.1f ms, ours ExtractColliders %.1f ms, PCL %.1f ms "
          "(region growing k = %d, smoothness %.1f deg against the %s normal, + plane fit + ConvexHull): "
          "%.1fx and %.1fx" %
          (result["ours_find_ms"], result["ours_colliders_ms"], result["pcl_ms"], result["pcl_neighbours"],
           result["pcl_smoothness_deg"], "seed's" if result.get("pcl_seed_normal") else "neighbour's",
           result["pcl_ms"] / result["ours_find_ms"], result["pcl_ms"] / result["ours_colliders_ms"]))
    if "finder_find_ms" in result:
        print("ours FindPlanes with the finder's own thresholds (merging on): %.1f ms" % result["finder_find_ms"])
    summary = {}
    names = {"ours": "ours (the collider extraction's settings)", "finder": "ours (the finder's own thresholds, merging on)",
             "pcl": "pcl"}
    for side in [s for s in ("ours", "finder", "pcl") if s in result]:
        planes = result[side]
        ids = np.fromfile(os.path.join(folder, side + "_ids.bin"), dtype="<i4")
        owner, piece = [], []
        worst, own = [], []
        for k, pl in enumerate(planes):
            members = V[ids == k]
            o, g = owning_piece(members, faces, face_pieces)
            owner.append(o)
            piece.append(g)
            n, c = np.array(pl["normal"]), np.array(pl["centre"])
            proj = members - np.outer((members - c) @ n, n)
            worst.append(float(np.percentile(room_distance(proj, scene), 90)) if len(members) else 0.0)
            own.append(float(np.percentile(room_distance(members, scene), 90)) if len(members) else 0.0)
        print("\n%s: %d planes found" % (names[side], len(planes)))
        print("  %-20s %9s %9s %9s | %6s %6s %8s %9s %7s  %s" %
              ("true plane", "frames m2", "seen m^2", "hull m^2", "angle", "fitted", "offset", "area m^2", "area",
               "verdict"))
        passed = required = 0
        rows = [(fi, gi, len(face_pieces[fi][1]), a, h) for fi in range(len(faces))
                for gi, (a, h) in enumerate(face_pieces[fi][1] or [(0.0, 0.0)])]
        for fi, gi, count, seen_area, seen_hull in rows:
            face = faces[fi]
            axis = face[1]
            name = face[0] if count <= 1 else "%s %d/%d" % (face[0], gi + 1, count)
            mine = [k for k in range(len(planes)) if owner[k] == fi and piece[k] == gi + 1]
            need = seen_area >= 0.5
            required += need
            if not mine:
                if need or gi == 0:
                    print("  %-20s %9.2f %9.2f %9.2f | %6s %6s %8s %9s %7s  %s" %
                          (name, dataset_area[fi] if gi == 0 else 0.0, seen_area, seen_hull, "-", "-", "-", "-",
                           "-", "MISSED" if need else "(small)"))
                continue
            k = max(mine, key=lambda i: planes[i]["area"])
            n, c = np.array(planes[k]["normal"]), np.array(planes[k]["centre"])
            nf = np.zeros(3)
            nf[axis] = 1.0
            angle = np.degrees(np.arccos(min(1.0, abs(float(n @ nf)))))
            # The least-squares normal of the plane's vertices, for comparison (the plane's own normal is
            # the mean of its vertex normals).
            members = V[ids == k]
            w, vec = np.linalg.eigh(np.cov((members - members.mean(0)).T))
            fitted = np.degrees(np.arccos(min(1.0, abs(float(vec[:, 0] @ nf)))))
            offset = abs(c[axis] - face[2]) * 100
            ratio = planes[k]["area"] / seen_hull if seen_hull > 0 else float("inf")
            ok = angle <= 3 and offset <= 2 and abs(ratio - 1) <= 0.15
            passed += need and ok
            print("  %-20s %9.2f %9.2f %9.2f | %6.2f %6.2f %5.2f cm %9.2f %6.1f%%  %s%s" %
                  (name, dataset_area[fi] if gi == 0 else 0.0, seen_area, seen_hull, angle, fitted, offset,
                   planes[k]["area"],
                   100 * (ratio - 1), "pass" if ok else "FAIL", "" if need else " (small)"))
        # Every found plane: the true plane it belongs to, and the angle between its normal and the rays
        # from the cameras to its centre (near 90 degrees: a surface along the lines of sight, as the
        # reconstruction leaves behind an edge where the depth jumps).
        cams = np.array([f[0][:3, 3] for f in frames]) * np.array([1.0, 1.0, -1.0])
        print("  %-5s %-18s %8s %24s %20s %8s %9s" % ("plane", "true plane", "area m^2", "normal", "centre", "off cm",
                                                    "ray angle"))
        for k, pl in enumerate(planes):
            n, c = np.array(pl["normal"]), np.array(pl["centre"])
            rays = c - cams
            rays /= np.linalg.norm(rays, axis=1)[:, None]
            ray_angle = float(np.median(np.degrees(np.arccos(np.minimum(1.0, np.abs(rays @ n))))))
            print("  %-5d %-18s %8.2f %24s %20s %8.1f %9.1f" %
                  (k, faces[owner[k]][0] if owner[k] >= 0 else "-", pl["area"], np.round(n, 3).tolist(),
                   np.round(c, 2).tolist(), 100 * worst[k], ray_angle))
        off = [k for k in range(len(planes)) if worst[k] > 0.05]
        print("  found planes off every true surface by more than 5 cm (90th percentile of the projected "
              "vertices): %d of %d; largest %.1f cm" % (len(off), len(planes), 100 * max(worst) if worst else 0))
        for k in off:
            print("    plane %d: area %.2f m^2, normal %s, centre %s: %.1f cm (its mesh vertices themselves: %.1f cm)" %
                  (k, planes[k]["area"], np.round(planes[k]["normal"], 3).tolist(),
                   np.round(planes[k]["centre"], 2).tolist(), 100 * worst[k], 100 * own[k]))
        print("  recovery: %d of %d true planes of 0.5 m^2 or more seen pass" % (passed, required))
        summary[side] = (passed, required, len(off))
    return summary


def readback(paths):
    import open3d as o3d

    for p in paths:
        m = o3d.io.read_triangle_mesh(p, enable_post_processing=False)
        print("%s: %d vertices, %d triangles (Open3D)" % (p, len(m.vertices), len(m.triangles)))
        if len(m.triangles) == 0:
            sys.exit(1)


def colliders(recording, path, mesh_bin=None):
    scene = json.load(open(os.path.join(recording, "groundtruth", "scene.json")))
    faces = true_planes(scene)
    convex = []
    groups, verts, current = {}, [], None
    for line in open(path):
        if line.startswith("v "):
            verts.append([float(x) for x in line.split()[1:4]])
        elif line.startswith("g "):
            current = line[2:].strip()
            groups[current] = []
        elif line.startswith("f ") and current is not None:
            groups[current].extend(int(t.split("/")[0]) - 1 for t in line.split()[1:])
    V = np.array(verts)
    print("%s: %d convex colliders" % (path, sum(1 for g in groups if g.startswith("PlaneConvexCollider_"))))
    for name, idx in groups.items():
        if not name.startswith("PlaneConvexCollider_"):
            continue
        parts = name.split("_")
        area = float(parts[parts.index("Area") + 1])
        k = parts.index("Normal")
        n = np.array([float(parts[k + 1]), float(parts[k + 2]), float(parts[k + 3])])
        centre = V[max(idx)]  # the fan's centre is the sub-mesh's last vertex
        best = None
        for f in faces:
            nf = np.zeros(3)
            nf[f[1]] = 1.0
            angle = np.degrees(np.arccos(min(1.0, abs(float(n @ nf)))))
            d = face_distance(centre[None, :], f)[0]
            if angle <= 10 and d < 0.05 and (best is None or d < best[2]):
                best = (f[0], angle, d)
        where = "%-18s angle %5.2f offset %5.2f cm" % (best[0], best[1], 100 * best[2]) if best else "on no true plane"
        print("  area %6.2f m^2 normal [%6.3f %6.3f %6.3f]: %s" % (area, n[0], n[1], n[2], where))
        convex.append((area, n, centre, V[np.array(idx, dtype=np.int64).reshape(-1, 3)],
                       [f[0] for f in faces].index(best[0]) if best else -1))
    if mesh_bin is not None:
        judge_colliders(recording, scene, faces, convex, read_mesh_bin(mesh_bin))


def judge_colliders(recording, scene, faces, convex, V):
    """The convex colliders held to the targets the found planes are held to: per seen piece of 0.5 m^2 or
    more the largest collider over it (angle, offset of the fan's centre, area against the piece's hull),
    and per collider the 90th percentile of the distance to the nearest true surface over its area (points
    spread over its fan)."""
    frames = dataset_frames(os.path.join(recording, "groundtruth", "dataset"))
    _, face_pieces = seen_faces(faces, frames, V)
    judge_convex(scene, faces, face_pieces, convex)


def judge_convex(scene, faces, face_pieces, convex):
    """judge_colliders on given seen pieces; convex holds (area, normal, fan centre, fan triangles (k x 3 x 3),
    index of the true plane the centre lies on or -1). Returns the verdict per judged piece (face index,
    piece number from 1, collider index or -1, passed), the indices of the colliders off every true surface
    and the number of pieces passed."""
    verdicts = []
    # Points spread over each collider's fan by area (a fixed seed: the same points every run).
    rng = np.random.default_rng(0)
    spread = []
    for _, _, _, tri, _ in convex:
        a = 0.5 * np.linalg.norm(np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0]), axis=1)
        pick = rng.choice(len(tri), size=2000, p=a / a.sum()) if a.sum() > 0 else np.zeros(0, dtype=np.int64)
        r1, r2 = np.sqrt(rng.random(len(pick))), rng.random(len(pick))
        t = tri[pick]
        spread.append(t[:, 0] * (1 - r1)[:, None] + t[:, 1] * (r1 * (1 - r2))[:, None] + t[:, 2] * (r1 * r2)[:, None])
    # A collider belongs to the true plane its fan's centre lies on (as listed above), and to the piece of
    # it that most of its area lies over.
    owners = []
    for (_, _, _, _, fi), points in zip(convex, spread):
        g = 0
        if fi >= 0:
            cu, cv = face_cells(points, faces[fi])
            grid = face_pieces[fi][0]
            ok = (cu >= 0) & (cv >= 0) & (cu < grid.shape[0]) & (cv < grid.shape[1])
            hits = np.bincount(grid[cu[ok], cv[ok]], minlength=len(face_pieces[fi][1]) + 1)
            hits[0] = 0
            g = int(np.argmax(hits)) if hits.max() > 0 else 0
        owners.append((fi, g))
    passed = required = 0
    print("  per seen piece (pass: angle <= 3, offset <= 2 cm, area within 15 % of the seen hull):")
    for fi, face in enumerate(faces):
        for gi, (seen_area, seen_hull) in enumerate(face_pieces[fi][1]):
            if seen_area < 0.5:
                continue
            required += 1
            name = face[0] if len(face_pieces[fi][1]) == 1 else "%s %d/%d" % (face[0], gi + 1, len(face_pieces[fi][1]))
            mine = [k for k, (o, g) in enumerate(owners) if o == fi and g == gi + 1]
            if not mine:
                print("    %-20s seen %5.2f hull %5.2f m^2: MISSED" % (name, seen_area, seen_hull))
                verdicts.append((fi, gi + 1, -1, False))
                continue
            k = max(mine, key=lambda i: convex[i][0])
            area, n, centre, _, _ = convex[k]
            nf = np.zeros(3)
            nf[face[1]] = 1.0
            angle = np.degrees(np.arccos(min(1.0, abs(float(n @ nf)))))
            offset = abs(centre[face[1]] - face[2]) * 100
            ratio = area / seen_hull if seen_hull > 0 else float("inf")
            ok = angle <= 3 and offset <= 2 and abs(ratio - 1) <= 0.15
            passed += ok
            verdicts.append((fi, gi + 1, k, bool(ok)))
            print("    %-20s seen %5.2f hull %5.2f m^2: angle %5.2f, offset %5.2f cm, area %5.2f m^2 (%+.1f %%) %s" %
                  (name, seen_area, seen_hull, angle, offset, area, 100 * (ratio - 1), "pass" if ok else "FAIL"))
    off = []
    for k, (area, n, centre, _, _) in enumerate(convex):
        d = float(np.percentile(room_distance(spread[k], scene), 90)) if len(spread[k]) else 0.0
        if d > 0.05:
            off.append((k, area, d, centre))
    print("  convex colliders off every true surface by more than 5 cm (90th percentile over their area): %d of %d, "
          "%.2f of %.2f m^2" % (len(off), len(convex), sum(a for _, a, _, _ in off), sum(c[0] for c in convex)))
    for k, area, d, centre in off:
        print("    collider %d: area %.2f m^2, centre %s: %.1f cm" % (k, area, np.round(centre, 2).tolist(), 100 * d))
    print("  recovery: %d of %d true planes of 0.5 m^2 or more seen pass" % (passed, required))
    return verdicts, [k for k, _, _, _ in off], passed


def fan(points):
    """The triangles of a convex collider's fan about the mean of its outline points."""
    c = points.mean(axis=0)
    return np.array([[c, points[k], points[(k + 1) % len(points)]] for k in range(len(points))])


def selftest_colliders():
    """Colliders over a 4 x 4 m room seen on its floor's western half (one piece) and on a 1 x 1 m table top
    at 0.75 m: a fan covering the table top passes; the largest of two floor colliders is judged (one tilted
    5 degrees fails on its angle); a level fan 20 cm above the floor is off every surface and on no plane."""
    scene = {"room": {"min": [0.0, 0.0, 0.0], "max": [4.0, 2.5, 4.0],
                      "boxes": [{"label": 10, "name": "table_top", "min": [2.5, 0.7, 2.5], "max": [3.5, 0.75, 3.5]}]}}
    faces = true_planes(scene)
    face_pieces = []
    for face in faces:
        p = face_samples(face)
        seen = (p[:, 0] < 2.0) if face[0] == "floor" else np.full(len(p), face[0] == "table_top top")
        face_pieces.append(seen_pieces(face, p, seen))
    names = [f[0] for f in faces]

    def square(x0, x1, y, z0, z1, tilt=0.0):
        q = np.array([[x0, 0.0, z0], [x1, 0.0, z0], [x1, 0.0, z1], [x0, 0.0, z1]])
        q[:, 1] = y + np.tan(np.radians(tilt)) * (q[:, 0] - 0.5 * (x0 + x1))
        n = np.array([-np.sin(np.radians(tilt)), np.cos(np.radians(tilt)), 0.0])
        return ((x1 - x0) * (z1 - z0), n, q.mean(axis=0), fan(q))

    table = square(2.5, 3.5, 0.75, 2.5, 3.5) + (names.index("table_top top"),)
    tilted = square(0.1, 1.9, 0.0, 0.1, 3.9, tilt=5.0) + (names.index("floor"),)
    small = square(0.2, 0.6, 0.0, 0.2, 0.6) + (names.index("floor"),)
    floating = square(0.5, 1.5, 0.2, 0.5, 1.5) + (-1,)
    verdicts, off, passed = judge_convex(scene, faces, face_pieces, [table, tilted, small, floating])
    expect = ([(names.index("floor"), 1, 1, False), (names.index("table_top top"), 1, 0, True)], [1, 3], 1)
    ok = (sorted(verdicts), off, passed) == expect
    print("colliders: verdicts %s, off %s, passed %d (expected %s, %s, %d): %s" %
          (sorted(verdicts), off, passed, expect[0], expect[1], expect[2], "ok" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "prepare":
        prepare(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 5 and sys.argv[1] == "evaluate":
        evaluate(sys.argv[2], sys.argv[3], sys.argv[4])
    elif len(sys.argv) in (4, 5) and sys.argv[1] == "colliders":
        colliders(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) == 5 else None)
    elif len(sys.argv) == 2 and sys.argv[1] == "selftest":
        sys.exit(selftest() | selftest_colliders())
    elif len(sys.argv) >= 3 and sys.argv[1] == "readback":
        readback(sys.argv[2:])
    else:
        print(__doc__)
        sys.exit(2)
