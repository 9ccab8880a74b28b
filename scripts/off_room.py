"""How much of a triangle mesh's area lies farther than a distance from the true room: shared by
scripts/label_accuracy.py (the live mesh) and scripts/collider_accuracy.py (the exported colliders).

Each triangle is cut into L x L equal sub-triangles (L from its longest edge and a step) and the distance of
each sub-triangle's centroid to room.obj's surface stands for that sub-triangle's area, so a long triangle
that leaves the room only at one end counts only that part.
"""
import numpy as np


def room_scene(room_vertices, room_triangles):
    """Open3D's raycasting scene of room.obj's triangles (in the frame the caller gives them)."""
    import open3d as o3d
    scene = o3d.t.geometry.RaycastingScene()
    scene.add_triangles(o3d.core.Tensor(room_vertices.astype(np.float32)),
                        o3d.core.Tensor(room_triangles.astype(np.uint32)))
    return scene


def longest_edges(points, faces):
    a, b, c = points[faces[:, 0]], points[faces[:, 1]], points[faces[:, 2]]
    return np.max(np.stack([np.linalg.norm(b - a, axis=1), np.linalg.norm(c - b, axis=1),
                            np.linalg.norm(a - c, axis=1)]), axis=0)


def areas(points, faces):
    a, b, c = points[faces[:, 0]], points[faces[:, 1]], points[faces[:, 2]]
    return 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1)


def _centroids(level):
    """Barycentric (u, v) of the centroids of the level x level equal sub-triangles."""
    uv = []
    for i in range(level):
        for j in range(level - i):
            uv.append(((i + 1.0 / 3.0) / level, (j + 1.0 / 3.0) / level))
            if i + j < level - 1:
                uv.append(((i + 2.0 / 3.0) / level, (j + 2.0 / 3.0) / level))
    return np.array(uv)


def off_area(points, faces, scene, distance, step=0.02, max_level=64):
    """Per triangle, the area (m^2) whose points lie farther than `distance` (m) from the scene's surface."""
    import open3d as o3d
    faces = np.asarray(faces, dtype=np.int64)
    result = np.zeros(faces.shape[0])
    if faces.shape[0] == 0:
        return result
    area = areas(points, faces)
    level = np.clip(np.ceil(longest_edges(points, faces) / step), 1, max_level).astype(np.int64)
    for n in np.unique(level):
        mine = np.nonzero(level == n)[0]
        uv = _centroids(int(n))
        a, b, c = points[faces[mine, 0]], points[faces[mine, 1]], points[faces[mine, 2]]
        # every sub-triangle centroid of every triangle of this level, triangle-major
        p = (a[:, None, :] + uv[None, :, 0, None] * (b - a)[:, None, :] +
             uv[None, :, 1, None] * (c - a)[:, None, :]).reshape(-1, 3)
        d = scene.compute_distance(o3d.core.Tensor(p.astype(np.float32))).numpy().reshape(len(mine), len(uv))
        result[mine] = area[mine] * np.mean(d > distance, axis=1)
    return result
