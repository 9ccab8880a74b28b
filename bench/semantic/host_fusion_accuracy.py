#!/usr/bin/python3
"""The fused labels of a host's evaluation dump against the recording's ground truth.

bench_host_reconstruction --eval-dump DIR leaves, per keyframe i, in an "Eval" folder:
FUSIONED_i.png (the fused labels ray cast from the keyframe's pose, 16 where the volume has no surface,
0 where no label is confident), ORIGINAL_i.png (the keyframe's own segmentation after the confidence
mask, 0 where it is not confident) and CAMERA_i.txt (the keyframe's camera-to-world pose, row by row,
then "fx fy cx cy width height" of the reconstructor's camera). The live reconstructor's camera is the
depth module's window (640 x 480 at the rectified focal length, about 277), not the dataset's pinhole
(focal 525), so the dataset's label images do not cover a keyframe's view: the ground truth of each
keyframe is cast here from the recording's room (groundtruth/room.obj, one group per side and per box,
its class the group name's first word) with the keyframe's own camera and pose. The reconstructor's
camera looks along +z with y up (pixel (u, v) looks along ((u - cx) / fx, (cy - v) / fy, 1)), and its
world is the standing space with z negated, as the recording's dataset has them (--check-render holds
the cast labels against the dataset's own label images at its camera; the keyframe poses equal the
dataset's poses of the frames they were taken at, which the output names).

Pixels compared: those the ground truth labels and the fused volume has a surface at (fused label not
16), the same pixels for the fused and the keyframe's own labels; a 0 (no confident label) counts as
wrong in both. Pixel accuracy and the mean IoU over the six classes present.

  host_fusion_accuracy.py --recording REC EVAL [EVAL ...]   score one or more dumps (and their total)
  host_fusion_accuracy.py --recording REC --check-render     the cast ground truth against the dataset's
                                                             own label images at its camera (must agree)
  host_fusion_accuracy.py --colormap DIR                     writes DIR/colormap/colormap_16_labels.png,
                                                             which the dumps read from the working folder
"""
import argparse
import json
import os
import sys

import numpy as np
import open3d as o3d

CLASSES = (1, 3, 4, 5, 10, 12)
NO_SURFACE = 16


def load_room(recording):
    """Vertices (dataset world) and the class label of every triangle of room.obj."""
    scene = json.load(open(os.path.join(recording, "groundtruth", "scene.json")))
    names = sorted(scene["labels"].items(), key=lambda kv: -len(kv[0]))
    vertices, faces, labels = [], [], []
    label = 0
    for line in open(os.path.join(recording, "groundtruth", "room.obj")):
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "g":
            group = parts[1] if len(parts) > 1 else ""
            label = next((v for k, v in names if group.startswith(k)), 0)
        elif parts[0] == "v":
            x, y, z = map(float, parts[1:4])
            vertices.append((x, y, -z))  # standing space to the dataset's world
        elif parts[0] == "f":
            ids = [int(p.split("/")[0]) for p in parts[1:]]
            ids = [i - 1 if i > 0 else len(vertices) + i for i in ids]
            for k in range(1, len(ids) - 1):
                faces.append((ids[0], ids[k], ids[k + 1]))
                labels.append(label)
    return np.asarray(vertices, np.float32), np.asarray(faces, np.uint32), np.asarray(labels, np.uint8)


class Room:
    """The room's triangles, cast by ray against every triangle (Moeller-Trumbore): the room has a few
    hundred, and the ray casting of the packaged geometry library finds no hit on this machine."""

    def __init__(self, recording):
        vertices, faces, self.labels = load_room(recording)
        self.a = vertices[faces[:, 0]].astype(np.float64)
        self.e1 = vertices[faces[:, 1]].astype(np.float64) - self.a
        self.e2 = vertices[faces[:, 2]].astype(np.float64) - self.a

    def labels_seen(self, pose, fx, fy, cx, cy, width, height):
        """The label image of the room from a camera-to-world pose (0 where no surface is hit)."""
        u, v = np.meshgrid(np.arange(width, dtype=np.float64), np.arange(height, dtype=np.float64))
        d = np.stack([(u - cx) / fx, (cy - v) / fy, np.ones_like(u)], -1).reshape(-1, 3)
        d = d @ pose[:3, :3].T
        o = pose[:3, 3]
        nearest = np.full(d.shape[0], np.inf)
        out = np.zeros(d.shape[0], np.uint8)
        for k in range(len(self.labels)):
            p = np.cross(d, self.e2[k])
            det = p @ self.e1[k]
            ok = np.abs(det) > 1e-12
            inv = np.where(ok, 1.0 / np.where(ok, det, 1.0), 0.0)
            s = o - self.a[k]
            bu = (p @ s) * inv
            q = np.cross(s, self.e1[k])
            bv = (d @ q) * inv
            t = (self.e2[k] @ q) * inv
            hit = ok & (bu >= 0) & (bv >= 0) & (bu + bv <= 1) & (t > 1e-6) & (t < nearest)
            nearest[hit] = t[hit]
            out[hit] = self.labels[k]
        return out.reshape(height, width)


def read_png(path):
    return np.asarray(o3d.io.read_image(path))


def read_camera(path):
    rows = [list(map(float, line.split())) for line in open(path) if line.strip()]
    pose = np.asarray(rows[:4], np.float64)
    fx, fy, cx, cy, width, height = rows[4]
    return pose, (fx, fy, cx, cy, int(width), int(height))


def read_dataset_poses(recording, frames=100000):
    dataset = os.path.join(recording, "groundtruth", "dataset")
    poses = []
    for i in range(frames):
        path = os.path.join(dataset, "frame-%06d.pose.txt" % i)
        if not os.path.exists(path):
            break
        poses.append(np.loadtxt(path).reshape(4, 4))
    return np.asarray(poses)


class Score:
    def __init__(self):
        self.right = self.total = self.none = 0
        self.inter = {}
        self.union = {}

    def add(self, truth, got):
        self.total += truth.size
        same = truth == got
        self.right += int(same.sum())
        self.none += int((got == 0).sum())
        for c in set(np.unique(truth).tolist()) | set(np.unique(got).tolist()):
            if c == 0:
                continue
            i = int(((truth == c) & same).sum())
            u = int((truth == c).sum()) + int(((got == c) & ~same).sum())
            self.inter[c] = self.inter.get(c, 0) + i
            self.union[c] = self.union.get(c, 0) + u

    def accuracy(self):
        return self.right / self.total if self.total else 0.0

    def mean_iou(self):
        ious = [self.inter.get(c, 0) / self.union[c] for c in CLASSES if self.union.get(c, 0) > 0]
        return sum(ious) / len(ious) if ious else 0.0

    def per_class(self):
        return " ".join(
            "%d:%.3f" % (c, self.inter.get(c, 0) / self.union[c]) for c in CLASSES if self.union.get(c, 0) > 0)

    def merge(self, other):
        self.right += other.right
        self.total += other.total
        self.none += other.none
        for c, v in other.inter.items():
            self.inter[c] = self.inter.get(c, 0) + v
        for c, v in other.union.items():
            self.union[c] = self.union.get(c, 0) + v


def score_dump(room, folder, dataset_poses):
    fused, own = Score(), Score()
    keyframes = []
    i = 0
    while os.path.exists(os.path.join(folder, "FUSIONED_%06d.png" % i)):
        camera = os.path.join(folder, "CAMERA_%06d.txt" % i)
        if not os.path.exists(camera):
            sys.exit("%s has no %s: the dump is not from a build that writes the keyframes' views" %
                     (folder, os.path.basename(camera)))
        pose, intrinsics = read_camera(camera)
        f = read_png(os.path.join(folder, "FUSIONED_%06d.png" % i))
        o = read_png(os.path.join(folder, "ORIGINAL_%06d.png" % i))
        truth = room.labels_seen(pose, *intrinsics)
        keep = (truth != 0) & (f != NO_SURFACE)
        fused.add(truth[keep], f[keep])
        own.add(truth[keep], o[keep])
        match, distance = -1, float("nan")
        if len(dataset_poses):
            d = np.abs(dataset_poses - pose[None]).sum(axis=(1, 2))
            match, distance = int(np.argmin(d)), float(d.min())
        keyframes.append((i, match, distance, int(keep.sum()), intrinsics))
        i += 1
    return fused, own, keyframes


def line(name, fused, own):
    return ("%s: fused accuracy %.4f mean IoU %.4f (no confident label %.1f %%) | per frame accuracy %.4f "
            "mean IoU %.4f (no confident label %.1f %%) | %d pixels\n    fused %s\n    per frame %s" %
            (name, fused.accuracy(), fused.mean_iou(), 100.0 * fused.none / max(fused.total, 1),
             own.accuracy(), own.mean_iou(), 100.0 * own.none / max(own.total, 1), fused.total,
             fused.per_class(), own.per_class()))


def check_render(room, recording):
    """The cast labels at the dataset's camera against its label images: the conventions above hold."""
    dataset = os.path.join(recording, "groundtruth", "dataset")
    poses = read_dataset_poses(recording)
    worst = 1.0
    for i in sorted({0, len(poses) // 2, len(poses) - 1}):
        truth = read_png(os.path.join(dataset, "frame-%06d.label.png" % i))
        cast = room.labels_seen(poses[i], 525.0, 525.0, 320.0, 240.0, truth.shape[1], truth.shape[0])
        both = (truth != 0) | (cast != 0)
        agree = float((truth[both] == cast[both]).mean())
        worst = min(worst, agree)
        print("frame %d: cast labels agree with the dataset's on %.4f of %d pixels" % (i, agree, both.sum()))
    return worst


def write_colormap(folder):
    os.makedirs(os.path.join(folder, "colormap"), exist_ok=True)
    v = np.arange(256)
    colours = np.stack([(v * 53) % 256, (v * 97) % 256, (v * 151) % 256], -1).astype(np.uint8)
    path = os.path.join(folder, "colormap", "colormap_16_labels.png")
    if not o3d.io.write_image(path, o3d.geometry.Image(np.ascontiguousarray(colours.reshape(1, 256, 3)))):
        sys.exit("cannot write " + path)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--recording")
    p.add_argument("--check-render", action="store_true")
    p.add_argument("--colormap")
    p.add_argument("--keyframes", action="store_true", help="one line per keyframe")
    p.add_argument("eval", nargs="*")
    a = p.parse_args()
    if a.colormap:
        write_colormap(a.colormap)
        return 0
    if not a.recording:
        p.error("--recording is needed")
    room = Room(a.recording)
    if a.check_render:
        return 0 if check_render(room, a.recording) > 0.99 else 1
    poses = read_dataset_poses(a.recording)
    total_fused, total_own = Score(), Score()
    for folder in a.eval:
        fused, own, keyframes = score_dump(room, folder, poses)
        if not keyframes:
            sys.exit("no FUSIONED_000000.png in " + folder)
        frames = [k[1] for k in keyframes]
        shown = str(frames) if len(frames) <= 20 else "%s ... %s" % (frames[:5], frames[-5:])
        print(line("%s (%d keyframes, nearest dataset frames %s, pose distance up to %.2g, camera %s)" %
                   (folder, len(keyframes), shown, max(k[2] for k in keyframes),
                    " ".join("%g" % x for x in keyframes[0][4])), fused, own))
        if a.keyframes:
            for k in keyframes:
                print("    keyframe %d: dataset frame %d (distance %.2g), %d pixels" % k[:4])
        total_fused.merge(fused)
        total_own.merge(own)
    if len(a.eval) > 1:
        print(line("all %d dumps" % len(a.eval), total_fused, total_own))
    return 0


if __name__ == "__main__":
    sys.exit(main())
