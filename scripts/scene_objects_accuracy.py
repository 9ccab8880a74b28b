#!/usr/bin/env python3
"""The scene objects of one export against the recording's room.

    scripts/scene_objects_accuracy.py EXPORT_FOLDER RECORDING_FOLDER [--frame auto|id|z|xz|x]

Reads every attribute file (Class_n.xml, with xml.etree) and mesh file (Class_n.obj) of EXPORT_FOLDER and
compares them with the boxes of RECORDING_FOLDER/groundtruth/scene.json (the same seed as the export's
recording): the room's floor, ceiling and four walls (from its "min" and "max"), and each furnished
object as the union of its parts' boxes (table_top and its legs are one table).

Figures, per true object of every class:
  - iou:  the 3D box IoU of the attribute file's box with the true box, for beds and chairs; for the flat
          objects (floor, ceiling, walls, and tables, whose attribute box is the table top only) the IoU of
          the two boxes' footprints on the object's plane, plus the offset of the box along the plane's
          normal (off, cm), since a box of one flat surface has no thickness to overlap in;
  - mesh: the same IoU with the box of the object's mesh file;
  - pos:  the distance of the attribute file's (first) position from the true box (0 inside it), cm;
  - fwd:  the angle of the forward direction from the true one (floor, table and bed up; ceiling down;
          a wall's inward normal; a chair from its back rest to its seat), degrees.
The exported vectors are in the export's own coordinate system: the attribute files and the mesh files
are each brought into the standing space by the axis signs (x, y, z) x (sx, 1, sz) that fit the room best
(--frame auto; printed), or by the named one (id: none, z: z negated, xz: x and z negated, x: x negated).

Output: one line per class, then one summary line:
  class Floor: found 1 of 1 true; ...
  summary: ... targets (floor, walls seen, bed, table at IoU >= 0.5; no object where the room has none) ...
Exit status 0 when the folders could be read, whatever the figures; 2 otherwise.
"""
import glob
import json
import math
import os
import re
import sys
import xml.etree.ElementTree as ET

FRAMES = {"id": (1, 1, 1), "z": (1, 1, -1), "xz": (-1, 1, -1), "x": (-1, 1, 1)}
CLASS_LABELS = {"Bed": 1, "Ceiling": 3, "Chair": 4, "Floor": 5, "Table": 10, "Wall": 12}
ORDER = ["Floor", "Wall", "Ceiling", "Bed", "Table", "Chair"]
# The axis normal to a flat object's plane (None: a solid object, compared in 3D).
FLAT = {"Floor": 1, "Ceiling": 1, "Table": 1, "Wall": None, "Bed": None, "Chair": None}


def vec(element, name):
    node = element.find(name)
    if node is None:
        raise ValueError("no <%s>" % name)
    return [float(node.find(a).text) for a in ("x", "y", "z")]


def read_xml(path):
    root = ET.parse(path).getroot()
    if root.tag != "ArrayOfElement":
        raise ValueError("root is <%s>" % root.tag)
    element = root.find("Element")
    return {
        "tag": element.find("tag").text,
        "id": int(element.find("id").text),
        "positions": [[float(p.find(a).text) for a in ("x", "y", "z")] for p in element.findall("position")],
        "forward": vec(element, "forward"),
        "min": vec(element, "bBoxMinPoint"),
        "max": vec(element, "bBoxMaxPoint"),
    }


def read_obj_box(path):
    lo, hi, n = [math.inf] * 3, [-math.inf] * 3, 0
    with open(path) as f:
        for line in f:
            if line.startswith("v "):
                p = [float(t) for t in line.split()[1:4]]
                lo = [min(a, b) for a, b in zip(lo, p)]
                hi = [max(a, b) for a, b in zip(hi, p)]
                n += 1
    return (lo, hi) if n else None


def apply(signs, v):
    return [s * a for s, a in zip(signs, v)]


def apply_box(signs, lo, hi):
    a, b = apply(signs, lo), apply(signs, hi)
    return [min(x, y) for x, y in zip(a, b)], [max(x, y) for x, y in zip(a, b)]


def overlap(lo1, hi1, lo2, hi2, axes):
    inter, v1, v2 = 1.0, 1.0, 1.0
    for k in axes:
        inter *= max(0.0, min(hi1[k], hi2[k]) - max(lo1[k], lo2[k]))
        v1 *= max(0.0, hi1[k] - lo1[k])
        v2 *= max(0.0, hi2[k] - lo2[k])
    union = v1 + v2 - inter
    return inter / union if union > 0 else 0.0


def truth_objects(scene):
    room = scene["room"]
    lo, hi = room["min"], room["max"]
    t = []
    # The room's sides as zero-thickness boxes; inward normals.
    t.append(("Floor", "floor", [lo[0], lo[1], lo[2]], [hi[0], lo[1], hi[2]], [0, 1, 0], 1))
    t.append(("Ceiling", "ceiling", [lo[0], hi[1], lo[2]], [hi[0], hi[1], hi[2]], [0, -1, 0], 1))
    t.append(("Wall", "wall x-", [lo[0], lo[1], lo[2]], [lo[0], hi[1], hi[2]], [1, 0, 0], 0))
    t.append(("Wall", "wall x+", [hi[0], lo[1], lo[2]], [hi[0], hi[1], hi[2]], [-1, 0, 0], 0))
    t.append(("Wall", "wall z-", [lo[0], lo[1], lo[2]], [hi[0], hi[1], lo[2]], [0, 0, 1], 2))
    t.append(("Wall", "wall z+", [lo[0], lo[1], hi[2]], [hi[0], hi[1], hi[2]], [0, 0, -1], 2))
    groups = {}
    for box in room["boxes"]:
        name = box["name"]
        m = re.match(r"([a-z]+)", name)
        cls = m.group(1).capitalize()
        if cls not in CLASS_LABELS:
            continue
        g = groups.setdefault(cls, {"min": list(box["min"]), "max": list(box["max"]), "parts": {}})
        g["min"] = [min(a, b) for a, b in zip(g["min"], box["min"])]
        g["max"] = [max(a, b) for a, b in zip(g["max"], box["max"])]
        g["parts"][name] = box
    for cls, g in groups.items():
        if cls == "Chair" and "chair_back" in g["parts"] and "chair_seat" in g["parts"]:
            back, seat = g["parts"]["chair_back"], g["parts"]["chair_seat"]
            d = [(seat["min"][k] + seat["max"][k]) / 2 - (back["min"][k] + back["max"][k]) / 2 for k in (0, 1, 2)]
            d[1] = 0.0
            n = math.sqrt(sum(a * a for a in d)) or 1.0
            forward = [a / n for a in d]
        else:
            forward = [0, 1, 0]
        t.append((cls, cls.lower(), g["min"], g["max"], forward, 1 if cls == "Table" else None))
    return t


def compare(cls, tmin, tmax, normal_axis, lo, hi):
    """IoU (footprint for flat objects) and the offset along the normal axis (cm, flat objects)."""
    if normal_axis is None:
        return overlap(lo, hi, tmin, tmax, (0, 1, 2)), None
    axes = tuple(k for k in (0, 1, 2) if k != normal_axis)
    if cls == "Table":
        # The attribute box of a table is its top: the true top's plane is the union's top.
        plane = tmax[1]
    else:
        plane = tmin[normal_axis]
    off = 100.0 * abs((lo[normal_axis] + hi[normal_axis]) / 2 - plane)
    return overlap(lo, hi, tmin, tmax, axes), off


def box_distance(p, lo, hi):
    return math.sqrt(sum(max(lo[k] - p[k], 0.0, p[k] - hi[k]) ** 2 for k in (0, 1, 2)))


def angle(a, b):
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(x * x for x in b))
    if na == 0 or nb == 0:
        return float("nan")
    c = sum(x * y for x, y in zip(a, b)) / (na * nb)
    return math.degrees(math.acos(max(-1.0, min(1.0, c))))


def best_frame(objects, truths, key):
    best, best_score = None, -1.0
    for name, signs in FRAMES.items():
        score = 0.0
        for o in objects:
            if o.get(key) is None:
                continue
            lo, hi = apply_box(signs, *o[key])
            score += max((compare(o["class"], t[2], t[3], t[5], lo, hi)[0] for t in truths if t[0] == o["class"]),
                         default=0.0)
        if score > best_score:
            best, best_score = name, score
    return best


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    frame = "auto"
    if "--frame" in argv:
        frame = argv[argv.index("--frame") + 1]
        args = [a for a in args if a != frame]
    if len(args) != 2 or (frame != "auto" and frame not in FRAMES):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    export, recording = args
    scene_path = os.path.join(recording, "groundtruth", "scene.json")
    try:
        with open(scene_path) as f:
            scene = json.load(f)
    except (OSError, ValueError) as e:
        print("cannot read %s: %s" % (scene_path, e), file=sys.stderr)
        return 2
    if not os.path.isdir(export):
        print("no export folder %s" % export, file=sys.stderr)
        return 2
    truths = truth_objects(scene)
    objects, problems = [], []
    for path in sorted(glob.glob(os.path.join(export, "*.xml"))):
        base = path[:-4]
        name = os.path.basename(base)
        cls = name.rsplit("_", 1)[0]
        try:
            o = read_xml(path)
        except (ET.ParseError, ValueError, AttributeError, TypeError) as e:
            problems.append("%s: %s" % (name, e))
            continue
        o["class"], o["name"] = cls, name
        o["xml"] = (o["min"], o["max"])
        o["obj"] = read_obj_box(base + ".obj") if os.path.exists(base + ".obj") else None
        if o["obj"] is None:
            problems.append("%s: no mesh file or no vertices" % name)
        o["collider"] = os.path.exists(base + "_cld.obj")
        objects.append(o)
    fx = frame if frame != "auto" else best_frame(objects, truths, "xml") or "id"
    fo = frame if frame != "auto" else best_frame(objects, truths, "obj") or "id"
    print("export %s: %d objects (%d with a collider file); seed %s; frame of the attribute files %s, of the "
          "mesh files %s" % (export, len(objects), sum(o["collider"] for o in objects), scene.get("seed"), fx, fo))
    for p in problems:
        print("  problem: " + p)

    results = {}  # truth name -> iou
    spurious = 0
    for cls in ORDER:
        cls_truths = [t for t in truths if t[0] == cls]
        cls_objects = [o for o in objects if o["class"] == cls]
        for o in cls_objects:
            o["lo"], o["hi"] = apply_box(FRAMES[fx], *o["xml"])
        used, parts = set(), []
        for t in cls_truths:
            tcls, tname, tmin, tmax, tfwd, naxis = t
            best, best_iou, best_off = None, 0.0, None
            for i, o in enumerate(cls_objects):
                if i in used:
                    continue
                iou, off = compare(cls, tmin, tmax, naxis, o["lo"], o["hi"])
                if iou > best_iou:
                    best, best_iou, best_off = i, iou, off
            results[tname] = best_iou
            if best is None:
                parts.append("%s not found" % tname)
                continue
            used.add(best)
            o = cls_objects[best]
            mesh = "-"
            if o["obj"] is not None:
                mlo, mhi = apply_box(FRAMES[fo], *o["obj"])
                mesh = "%.2f" % compare(cls, tmin, tmax, naxis, mlo, mhi)[0]
            pos = apply(FRAMES[fx], o["positions"][0]) if o["positions"] else None
            fwd = apply(FRAMES[fx], o["forward"])
            text = "%s=%s iou %.2f%s mesh %s pos %s fwd %.0f deg" % (
                tname, o["name"], best_iou, "" if best_off is None else " off %.1f cm" % best_off, mesh,
                "-" if pos is None else "%.1f cm" % (100.0 * box_distance(pos, tmin, tmax)), angle(fwd, tfwd))
            if len(o["positions"]) > 1:
                text += " (%d grid positions)" % len(o["positions"])
            parts.append(text)
        extra = [o["name"] for i, o in enumerate(cls_objects) if i not in used]
        spurious += len(extra)
        line = "class %s: found %d of %d true, %d exported" % (
            cls, sum(1 for t in cls_truths if results.get(t[1], 0) > 0), len(cls_truths), len(cls_objects))
        if parts:
            line += "; " + "; ".join(parts)
        if extra:
            line += "; no true object for " + ", ".join(extra)
        print(line)
    others = [o["name"] for o in objects if o["class"] not in CLASS_LABELS]
    spurious += len(others)
    walls = [t[1] for t in truths if t[0] == "Wall"]
    walls_found = [w for w in walls if results.get(w, 0) >= 0.5]
    targets = {
        "floor": results.get("floor", 0) >= 0.5,
        "bed": results.get("bed", 0) >= 0.5,
        "table": results.get("table", 0) >= 0.5,
    }
    met = all(targets.values()) and spurious == 0
    print("summary: %d objects; floor %s, walls at IoU >= 0.5 %d of %d (%s), bed %s, table %s; %d without a "
          "true object; targets %s (the walls count against those the path saw, which this script does not "
          "know)" % (
              len(objects), "ok" if targets["floor"] else "MISSED", len(walls_found), len(walls),
              ", ".join(walls_found) or "none", "ok" if targets["bed"] else "MISSED",
              "ok" if targets["table"] else "MISSED", spurious,
              "met" if met else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
