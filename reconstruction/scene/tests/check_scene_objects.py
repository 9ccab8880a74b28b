#!/usr/bin/python3
"""Reads a scene-object export folder back with parsers of another make: every attribute file with
xml.etree, every mesh and collider file with Open3D. Prints one line per attribute file:

  xml tag id objfilename cldfilename positions fx fy fz minx miny minz maxx maxy maxz
      mesh_triangles mesh_vertices mesh_has_normals collider_triangles mesh_minz mesh_maxz

and exits non-zero (with the reason on stderr) when a file does not have the expected structure."""
import os
import re
import sys
import xml.etree.ElementTree as ET

NUMBER = re.compile(r"^-?\d+\.\d{6}$")
ORDER = ["tag", "id", "objfilename", "cldfilename"]


def fail(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def vector(element, where):
    names = [c.tag for c in element]
    if names != ["x", "y", "z"]:
        fail(f"{where}: {element.tag} has {names}")
    for c in element:
        if not NUMBER.match(c.text or ""):
            fail(f"{where}: {element.tag}/{c.tag} is {c.text!r}, not a %f number")
    return [float(c.text) for c in element]


def main():
    import open3d as o3d

    folder = sys.argv[1]
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".xml"):
            continue
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            head = f.readline().decode()
        if head.strip() != '<?xml version="1.0" encoding="UTF-8"?>':
            fail(f"{name}: declaration {head!r}")
        root = ET.parse(path).getroot()
        if root.tag != "ArrayOfElement" or len(root) != 1 or root[0].tag != "Element":
            fail(f"{name}: root {root.tag} with {[c.tag for c in root]}")
        element = root[0]
        tags = [c.tag for c in element]
        count = tags.count("position")
        expected = ORDER + ["position"] * count + ["forward", "bBoxMinPoint", "bBoxMaxPoint"]
        if count < 1 or tags != expected:
            fail(f"{name}: children {tags}")
        text = {c.tag: c.text for c in element if c.tag in ORDER}
        base = name[: -len(".xml")]
        if text["objfilename"] != base + ".obj" or text["cldfilename"] != base + "_cld.obj":
            fail(f"{name}: file names {text['objfilename']} {text['cldfilename']}")
        if not text["id"].isdigit() or not base.endswith("_" + text["id"]) or not base.startswith(text["tag"] + "_"):
            fail(f"{name}: tag {text['tag']} id {text['id']}")
        vectors = {c.tag: vector(c, name) for c in element if c.tag in ("forward", "bBoxMinPoint", "bBoxMaxPoint")}
        for p in element.findall("position"):
            vector(p, name)
        mesh = o3d.io.read_triangle_mesh(os.path.join(folder, text["objfilename"]))
        if len(mesh.triangles) == 0:
            fail(f"{name}: {text['objfilename']} has no triangles for Open3D")
        zs = [v[2] for v in mesh.vertices]
        collider = o3d.io.read_triangle_mesh(os.path.join(folder, text["cldfilename"]))
        fields = [name, text["tag"], text["id"], text["objfilename"], text["cldfilename"], str(count)]
        fields += [f"{v:.6f}" for v in vectors["forward"] + vectors["bBoxMinPoint"] + vectors["bBoxMaxPoint"]]
        fields += [str(len(mesh.triangles)), str(len(mesh.vertices)), str(int(mesh.has_vertex_normals()))]
        fields += [str(len(collider.triangles)), f"{min(zs):.6f}", f"{max(zs):.6f}"]
        print(" ".join(fields))


if __name__ == "__main__":
    main()
