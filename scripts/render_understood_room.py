#!/usr/bin/python3
"""The colliders and scene objects drawn over the exported room, headless, for scripts/demo.sh.

    /usr/bin/python3 scripts/render_understood_room.py <room .obj|.ply> <room_cld.obj> <SceneObjList folder> <out.png>

A small software renderer (points sampled on the meshes, projected through a pinhole camera with a depth
buffer; no display or OpenGL needed): the room in grey, shaded by its normals and cut open above 2 m so
that the view from above sees in; the room's convex plane colliders blended over it in a colour per
collider with their box colliders outlined; the scene objects' meshes in their class's colour with their
bounding boxes outlined on top. The room and the colliders are in the export's coordinate system 0 (the
standing space); the scene objects in the one the scene-object export writes (x and z mirrored), turned
back here. A missing collider file or object folder is drawn without (and said). Prints what it drew.
"""
import glob
import os
import sys

import numpy as np

W, H = 1200, 900
CLASS_COLOURS = {  # as the live mesh paints them
    "chair": (255, 0, 0),
    "floor": (0, 255, 0),
    "wall": (0, 0, 255),
    "ceiling": (192, 192, 0),
    "table": (0, 192, 192),
    "bed": (192, 0, 192),
}


def fail(message):
    print("render_understood_room: " + message, file=sys.stderr)
    sys.exit(1)


def read_obj_groups(path):
    """An OBJ's vertices and, per group ("g" or "o"), its triangles (a polygon as a fan)."""
    vertices, groups, name = [], {}, "default"
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "v":
                vertices.append([float(x) for x in words[1:4]])
            elif words[0] in ("g", "o"):
                name = words[1] if len(words) > 1 else "default"
            elif words[0] == "f":
                idx = [int(w.split("/")[0]) for w in words[1:]]
                idx = [i - 1 if i > 0 else len(vertices) + i for i in idx]
                groups.setdefault(name, []).extend([idx[0], idx[k], idx[k + 1]] for k in range(1, len(idx) - 1))
    v = np.array(vertices, dtype=np.float64).reshape(-1, 3)
    return v, {g: np.array(t, dtype=np.int64) for g, t in groups.items()}


def sample_triangles(v, t, spacing):
    """Points on the triangles about `spacing` apart, with each point's triangle normal."""
    if t.size == 0:
        return np.zeros((0, 3)), np.zeros((0, 3))
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    cross = np.cross(b - a, c - a)
    area = 0.5 * np.linalg.norm(cross, axis=1)
    normal = cross / np.maximum(2.0 * area, 1e-12)[:, None]
    count = np.maximum(1, np.round(area / spacing ** 2).astype(np.int64))
    count = np.minimum(count, 20000)
    which = np.repeat(np.arange(t.shape[0]), count)
    rng = np.random.default_rng(1)
    r1, r2 = rng.random(which.size), rng.random(which.size)
    flip = r1 + r2 > 1.0
    r1[flip], r2[flip] = 1.0 - r1[flip], 1.0 - r2[flip]
    p = a[which] + r1[:, None] * (b - a)[which] + r2[:, None] * (c - a)[which]
    return p, normal[which]


def box_edges(lo, hi, step=0.005):
    corners = np.array([[x, y, z] for x in (lo[0], hi[0]) for y in (lo[1], hi[1]) for z in (lo[2], hi[2])])
    edges = [(i, j) for i in range(8) for j in range(i + 1, 8) if bin(i ^ j).count("1") == 1]
    return np.concatenate([segment(corners[i], corners[j], step) for i, j in edges])


def segment(p, q, step=0.005):
    n = max(2, int(np.linalg.norm(q - p) / step))
    s = np.linspace(0.0, 1.0, n)[:, None]
    return p + s * (q - p)


class Canvas:
    def __init__(self, eye, target):
        forward = target - eye
        forward /= np.linalg.norm(forward)
        right = np.cross(forward, np.array([0.0, 1.0, 0.0]))
        right /= np.linalg.norm(right)
        up = np.cross(right, forward)
        self.rotation = np.stack([right, -up, forward])  # camera x right, y down, z forward
        self.eye = eye
        self.focal = 0.9 * W
        self.image = np.full((H, W, 3), 255.0)
        self.depth = np.full(H * W, np.inf)

    def project(self, p):
        q = (p - self.eye) @ self.rotation.T
        z = q[:, 2]
        ok = z > 0.05
        u = np.full(z.shape, -1, dtype=np.int64)
        v = np.full(z.shape, -1, dtype=np.int64)
        u[ok] = np.round(self.focal * q[ok, 0] / z[ok] + W / 2).astype(np.int64)
        v[ok] = np.round(self.focal * q[ok, 1] / z[ok] + H / 2).astype(np.int64)
        ok &= (u >= 0) & (u < W) & (v >= 0) & (v < H)
        return u, v, z, ok

    def draw(self, p, colour, alpha=1.0, depth_test=True, bias=0.0, thick=1):
        """Points in `colour` (one RGB or one per point), blended by alpha where they are in front."""
        colour = np.broadcast_to(np.asarray(colour, dtype=np.float64), p.shape)
        u, v, z, ok = self.project(p)
        pixels, depths, colours = [], [], []
        for du in range(thick):
            for dv in range(thick):
                uu, vv = np.clip(u + du, 0, W - 1), np.clip(v + dv, 0, H - 1)
                pixels.append((vv * W + uu)[ok])
                depths.append(z[ok])
                colours.append(colour[ok])
        pixel, z, colour = np.concatenate(pixels), np.concatenate(depths), np.concatenate(colours)
        if depth_test:
            visible = z - bias <= self.depth[pixel]
            pixel, z, colour = pixel[visible], z[visible], colour[visible]
        # One point per pixel: the nearest.
        nearest = np.full(H * W, np.inf)
        np.minimum.at(nearest, pixel, z)
        keep = z == nearest[pixel]
        pixel, z, colour = pixel[keep], z[keep], colour[keep]
        pixel, first = np.unique(pixel, return_index=True)
        z, colour = z[first], colour[first]
        flat = self.image.reshape(-1, 3)
        flat[pixel] = (1.0 - alpha) * flat[pixel] + alpha * colour
        if alpha >= 1.0:
            self.depth[pixel] = np.minimum(self.depth[pixel], z)

    def save(self, path):
        import open3d as o3d
        image = np.ascontiguousarray(np.clip(self.image, 0, 255).astype(np.uint8))
        if not o3d.io.write_image(path, o3d.geometry.Image(image)):
            fail("cannot write " + path)


def main():
    if len(sys.argv) != 5:
        fail("usage: render_understood_room.py <room mesh> <colliders .obj> <SceneObjList folder> <out.png>")
    room_path, colliders_path, objects_dir, out = sys.argv[1:]
    try:
        import open3d as o3d
    except ImportError:
        fail("Open3D is missing for /usr/bin/python3 (scripts/install-deps.sh installs python3-open3d)")
    o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Error)
    room = o3d.io.read_triangle_mesh(room_path, enable_post_processing=False)
    rv, rt = np.asarray(room.vertices), np.asarray(room.triangles)
    if rv.shape[0] == 0 or rt.shape[0] == 0:
        fail("the room %s reads back empty" % room_path)
    lo, hi = np.percentile(rv, 1, axis=0), np.percentile(rv, 99, axis=0)
    centre = 0.5 * (lo + hi)
    cut = lo[1] + 2.0  # the ceiling and the top of the walls are left out
    extent = float(np.max(hi - lo))
    eye = np.array([centre[0] + 0.45 * extent, lo[1] + 1.3 * extent, centre[2] + 0.8 * extent])
    canvas = Canvas(eye, np.array([centre[0], lo[1] + 0.6, centre[2]]))

    points, normals = sample_triangles(rv, rt, 0.006)
    below = points[:, 1] < cut
    points, normals = points[below], normals[below]
    light = np.array([0.3, 0.9, 0.4])
    light /= np.linalg.norm(light)
    shade = 90.0 + 140.0 * np.abs(normals @ light)
    canvas.draw(points, np.stack([shade] * 3, axis=1), thick=2)
    drew = ["room %s (%d triangles)" % (room_path, rt.shape[0])]

    colliders = 0
    if os.path.exists(colliders_path):
        cv, groups = read_obj_groups(colliders_path)
        rng = np.random.default_rng(7)
        for name, t in sorted(groups.items()):
            if name.startswith("PlaneConvexCollider"):
                colour = rng.integers(60, 230, 3)
                p, _ = sample_triangles(cv, t, 0.006)
                p = p[p[:, 1] < cut]
                canvas.draw(p, colour, alpha=0.45, bias=0.03)
                colliders += 1
            elif name.startswith("PlaneBBCollider"):
                # The box collider's rectangle: the edges its two triangles do not share.
                count = {}
                for tri in t:
                    for k in range(3):
                        e = tuple(sorted((tri[k], tri[(k + 1) % 3])))
                        count[e] = count.get(e, 0) + 1
                edges = [segment(cv[i], cv[j]) for (i, j), n in count.items() if n == 1]
                if edges:
                    p = np.concatenate(edges)
                    canvas.draw(p[p[:, 1] < cut], (40, 40, 40), bias=0.03, thick=2)
        drew.append("%d convex plane colliders with their boxes from %s" % (colliders, colliders_path))
    else:
        drew.append("no collider file %s" % colliders_path)

    objects = 0
    files = sorted(f for f in glob.glob(os.path.join(objects_dir, "*.obj")) if not f.endswith("_cld.obj"))
    for path in files:
        cls = os.path.basename(path).split("_")[0].lower()
        colour = CLASS_COLOURS.get(cls, (255, 128, 0))
        ov, groups = read_obj_groups(path)
        if ov.shape[0] == 0:
            continue
        ov = ov * np.array([-1.0, 1.0, -1.0])  # the scene-object export's x and z mirrored
        t = np.concatenate(list(groups.values())) if groups else np.zeros((0, 3), dtype=np.int64)
        p, _ = sample_triangles(ov, t, 0.006)
        p = p[p[:, 1] < cut]
        if cls not in ("floor", "wall", "ceiling"):
            canvas.draw(p, colour, alpha=0.8, bias=0.02)
            canvas.draw(box_edges(ov.min(axis=0), ov.max(axis=0)), colour, depth_test=False, thick=3)
        else:
            canvas.draw(p, colour, alpha=0.25, bias=0.03)
        objects += 1
    drew.append("%d scene objects from %s" % (objects, objects_dir))
    canvas.save(out)
    print("picture of the colliders and scene objects over the room: %s" % out)
    print("  drawn: " + "; ".join(drew))


if __name__ == "__main__":
    main()
