#!/usr/bin/env python3
"""The scene objects of one export against the recording's room.

    scripts/scene_objects_accuracy.py EXPORT_FOLDER RECORDING_FOLDER [--frame auto|id|z|xz|x] [--max-depth M]

Reads every attribute file (Class_n.xml, with xml.etree) and mesh file (Class_n.obj) of EXPORT_FOLDER and
compares them with the boxes of RECORDING_FOLDER/groundtruth/scene.json (the same seed as the export's
recording): the room's floor, ceiling and four walls (from its "min" and "max"), and each furnished
object as the union of its parts' boxes (table_top and its legs are one table).

Figures, per true object of every class:
  - iou:  the 3D box IoU of the attribute file's box with the true box, for beds and chairs; for the flat
          objects (floor, ceiling, walls, and tables, whose attribute box is the table top only) the IoU of
          the two boxes' footprints on the object's plane, plus the offset of the box along the plane's
          normal (off, cm), since a box of one flat surface has no thickness to overlap in (a box more
          than 50 cm off the plane counts as no overlap: the opposite wall has the same footprint);
  - mesh: the same IoU with the box of the object's mesh file;
  - pos:  the distance of the attribute file's (first) position from the true box (0 inside it), cm;
  - iou-seen: the IoU with the part of the true box the path saw (when the recording has its dataset: the
          box of the sampled depth pixels of the object's label within 5 cm of the true box, of depths the
          reconstruction integrates, --max-depth, default 3 m as its default configuration); a true
          object with fewer than 20 such points is "not seen", and the walls and floor count only when
          seen;
  - fwd:  the angle of the forward direction from the true one (floor, table and bed up; ceiling down;
          a wall's inward normal; a chair from its back rest to its seat), degrees.
The exported vectors are in the export's own coordinate system: the attribute files and the mesh files
are each brought into the standing space by the axis signs (x, y, z) x (sx, 1, sz) that fit the room's
seen objects best (--frame auto; printed), or by the named one (id: none, z: z negated, xz: x and z negated, x: x negated).

Output: one line per class, then one summary line:
  class Floor: found 1 of 1 true; ...
  summary: ... targets (floor, walls seen, bed, table at IoU >= 0.5; no object where the room has none) ...
An exported object that matches no true object counts as one where the room has none only when its box
meets no true box of its class; one over true objects (a box over two walls at a corner) is listed as
unmatched. The targets are judged twice: against the whole true boxes, and with the floor and the walls against the
parts of them the path saw (a wall seen over a third of its length cannot reach 0.5 against all of it).
Exit status 0 when the folders could be read, whatever the figures; 2 otherwise.
"""
import glob
import json
import math
import os
import re
import struct
import sys
import zlib
import xml.etree.ElementTree as ET

def read_png(path):
    """Width, height, bytes per sample and the unfiltered samples of a grey PNG (8 or 16 bits)."""
    data = open(path, "rb").read()
    pos, idat, width, height, depth, kind = 8, b"", 0, 0, 0, 0
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        tag, chunk = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if tag == b"IHDR":
            width, height, depth, kind = struct.unpack(">IIBB", chunk[:10])
        elif tag == b"IDAT":
            idat += chunk
    if kind != 0 or depth not in (8, 16):
        raise ValueError("%s: not a grey PNG of 8 or 16 bits" % path)
    raw, bpp = zlib.decompress(idat), depth // 8
    stride = width * bpp
    out, prev, i = bytearray(), bytearray(stride), 0
    for _ in range(height):
        f, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        if f == 2:
            line = bytearray((a + b) & 255 for a, b in zip(line, prev))
        elif f in (1, 3, 4):
            for x in range(stride):
                a = line[x - bpp] if x >= bpp else 0
                b = prev[x]
                if f == 1:
                    line[x] = (line[x] + a) & 255
                elif f == 3:
                    line[x] = (line[x] + (a + b) // 2) & 255
                else:
                    c = prev[x - bpp] if x >= bpp else 0
                    pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                    line[x] = (line[x] + (a if pa <= pb and pa <= pc else (b if pb <= pc else c))) & 255
        out += line
        prev = line
    return width, height, bpp, bytes(out)


def seen_points(dataset, labels, frame_step=3, pixel_step=4, max_depth=3.0):
    """Per label, the standing-space points the dataset's cameras saw (a sample of pixels of every
    frame_step-th frame) up to max_depth metres: the surfaces the path saw, from its depth, label and
    pose files."""
    points = {}
    for i in range(0, 100000, frame_step):
        base = os.path.join(dataset, "frame-%06d" % i)
        if not os.path.exists(base + ".pose.txt"):
            break
        with open(base + ".pose.txt") as f:
            m = [float(t) for t in f.read().split()]
        w, h, _, depth = read_png(base + ".depth.png")
        _, _, _, label = read_png(base + ".label.png")
        for v in range(0, h, pixel_step):
            for u in range(0, w, pixel_step):
                k = v * w + u
                l = label[k]
                if l not in labels:
                    continue
                d = (depth[2 * k] << 8 | depth[2 * k + 1]) / 1000.0
                if d <= 0 or d > max_depth:
                    continue
                c = ((u - 320) / 525.0 * d, (240 - v) / 525.0 * d, d)
                p = [m[4 * r] * c[0] + m[4 * r + 1] * c[1] + m[4 * r + 2] * c[2] + m[4 * r + 3] for r in (0, 1, 2)]
                points.setdefault(l, []).append((p[0], p[1], -p[2]))  # the dataset's world: z negated
    return points


def seen_box(points, tmin, tmax, margin=0.05):
    """The box of the points within margin of the true box; None when fewer than 20."""
    near = [p for p in points
            if all(tmin[k] - margin <= p[k] <= tmax[k] + margin for k in (0, 1, 2))]
    if len(near) < 20:
        return None
    return ([max(tmin[k], min(p[k] for p in near)) for k in (0, 1, 2)],
            [min(tmax[k], max(p[k] for p in near)) for k in (0, 1, 2)])


FRAMES = {"id": (1, 1, 1), "z": (1, 1, -1), "xz": (-1, 1, -1), "x": (-1, 1, 1)}
CLASS_LABELS = {"Bed": 1, "Ceiling": 3, "Chair": 4, "Floor": 5, "Table": 10, "Wall": 12}
ORDER = ["Floor", "Wall", "Ceiling", "Bed", "Table", "Chair"]
# The axis normal to a flat object's plane (None: a solid object, compared in 3D).
# The farthest a flat object's box may lie from its plane to be that plane's object, cm.
MAX_PLANE_OFFSET_CM = 50.0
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
    # A surface of another plane (the opposite wall has the same footprint) is no match.
    if off > MAX_PLANE_OFFSET_CM:
        return 0.0, off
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


def fit(o_class, t, lo, hi):
    """How well a box fits a true object, for choosing the frame: the IoU, lowered with the distance from a
    flat object's plane (both walls of one axis have the same footprint)."""
    iou, off = compare(o_class, t[2], t[3], t[5], lo, hi)
    return iou if off is None else iou * max(0.0, 1.0 - off / MAX_PLANE_OFFSET_CM)


def best_frame(objects, truths, key, seen):
    best, best_score = None, -1.0
    for name, signs in FRAMES.items():
        score = 0.0
        for o in objects:
            if o.get(key) is None:
                continue
            lo, hi = apply_box(signs, *o[key])
            # Only what the path saw can have been exported.
            score += max((fit(o["class"], t, lo, hi) for t in truths
                          if t[0] == o["class"] and (not seen or seen.get(t[1]) is not None)), default=0.0)
        if score > best_score:
            best, best_score = name, score
    return best


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    frame = "auto"
    if "--frame" in argv:
        frame = argv[argv.index("--frame") + 1]
        args = [a for a in args if a != frame]
    max_depth = 3.0
    if "--max-depth" in argv:
        text = argv[argv.index("--max-depth") + 1]
        args = [a for a in args if a != text]
        max_depth = float(text)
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
    # What the path saw of each true object, from the recording's dataset when it has one.
    seen = {}
    dataset = os.path.join(recording, "groundtruth", "dataset")
    if all(os.path.exists(os.path.join(dataset, "frame-000000" + suffix)) for suffix in (".pose.txt", ".label.png")):
        points = seen_points(dataset, set(CLASS_LABELS.values()), max_depth=max_depth)
        for t in truths:
            seen[t[1]] = seen_box(points.get(CLASS_LABELS[t[0]], []), t[2], t[3])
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
    fx = frame if frame != "auto" else best_frame(objects, truths, "xml", seen) or "id"
    fo = frame if frame != "auto" else best_frame(objects, truths, "obj", seen) or "id"
    print("export %s: %d objects (%d with a collider file); seed %s; frame of the attribute files %s, of the "
          "mesh files %s" % (export, len(objects), sum(o["collider"] for o in objects), scene.get("seed"), fx, fo))
    for p in problems:
        print("  problem: " + p)

    results = {}  # truth name -> iou
    spurious = unmatched = 0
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
            seen_text = ""
            if seen:
                sb = seen.get(tname)
                seen_text = " (not seen)" if sb is None else ""
                if sb is not None and best is None:
                    seen_text = " (seen part %s m)" % " x ".join("%.2f" % (sb[1][k] - sb[0][k]) for k in (0, 1, 2))
            if best is None:
                parts.append("%s not found%s" % (tname, seen_text))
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
            if seen.get(tname) is not None:
                slo, shi = seen[tname]
                results[tname + "/seen"] = compare(cls, slo, shi, naxis, o["lo"], o["hi"])[0]
                text += " iou-seen %.2f" % results[tname + "/seen"]
            text += seen_text
            if len(o["positions"]) > 1:
                text += " (%d grid positions)" % len(o["positions"])
            parts.append(text)
        # An object left unmatched lies where the room has none of its class only when its box meets no
        # true box of the class (10 cm apart at most): a box over two walls at a corner is no match for
        # either, but it is not an object where the room has none.
        extra, over = [], []
        for i, o in enumerate(cls_objects):
            if i in used:
                continue
            near = [t[1] for t in cls_truths
                    if all(o["lo"][k] <= t[3][k] + 0.1 and t[2][k] - 0.1 <= o["hi"][k] for k in (0, 1, 2))]
            if near:
                over.append("%s (over %s)" % (o["name"], ", ".join(near)))
            else:
                extra.append(o["name"])
        spurious += len(extra)
        unmatched += len(over)
        line = "class %s: found %d of %d true, %d exported" % (
            cls, sum(1 for t in cls_truths if results.get(t[1], 0) > 0), len(cls_truths), len(cls_objects))
        if parts:
            line += "; " + "; ".join(parts)
        if extra:
            line += "; no true object for " + ", ".join(extra)
        if over:
            line += "; unmatched " + ", ".join(over)
        print(line)
    others = [o["name"] for o in objects if o["class"] not in CLASS_LABELS]
    spurious += len(others)
    walls = [t[1] for t in truths if t[0] == "Wall" and (not seen or seen.get(t[1]) is not None)]
    walls_found = [w for w in walls if results.get(w, 0) >= 0.5]
    walls_found_seen = [w for w in walls if results.get(w + "/seen", 0) >= 0.5]
    floor_seen = not seen or seen.get("floor") is not None
    targets = {
        "floor": results.get("floor", 0) >= 0.5 or not floor_seen,
        "bed": results.get("bed", 0) >= 0.5,
        "table": results.get("table", 0) >= 0.5,
    }
    met = all(targets.values()) and spurious == 0 and len(walls_found) == len(walls)
    # The same targets with the floor and the walls against what the path saw of them.
    met_seen = (targets["bed"] and targets["table"] and spurious == 0 and len(walls_found_seen) == len(walls)
                and (not floor_seen or results.get("floor/seen", 0) >= 0.5))
    print("summary: %d objects; floor %s, walls %s at IoU >= 0.5 %d of %d (%s; against their seen parts %d), "
          "bed %s, table %s; %d without a true object, %d unmatched over true objects; targets %s (floor "
          "and walls against their seen parts: %s)" % (
              len(objects), "not seen" if not floor_seen else ("ok" if results.get("floor", 0) >= 0.5 else "MISSED"),
              "seen by the path" if seen else "(the path's view unknown: no dataset)", len(walls_found),
              len(walls), ", ".join(walls_found) or "none", len(walls_found_seen),
              "ok" if targets["bed"] else "MISSED", "ok" if targets["table"] else "MISSED", spurious,
              unmatched, "met" if met else "NOT met", "met" if met_seen else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
