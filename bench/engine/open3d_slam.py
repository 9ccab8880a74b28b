#!/usr/bin/python3
"""Open3D's frame-to-model pipeline on a dataset folder in the reconstruction's layout.

Run with Debian's /usr/bin/python3 (python3-open3d); the thread count comes from OMP_NUM_THREADS, which
the caller sets. Per frame, as in Open3D's dense SLAM example: track the frame against the model's ray
cast (from frame 1), integrate it into t.pipelines.slam.Model, ray cast the model for the next frame
(synthesize_model_frame). Debian's build of Open3D cannot run Model.track_frame_to_model on the CPU (its
depth bilateral filter and grey conversion exist only with IPP, which the package lacks), so the frame is
tracked by Open3D's point-to-plane ICP (pipelines.registration) from the frame's points (every 4th pixel)
onto the ray-cast points (every 2nd pixel, normals from 20 neighbours within 5 cm), 20 iterations,
correspondences within 7 cm. The frames are read before the clock starts. Writes the estimated camera-to-world poses (OpenCV's camera convention, four
rows per frame) to <poses out> and prints one line:
"open3d frames <n> frame_ms_median <m> frame_ms_mean <m> track_ms <m> integrate_ms <m> raycast_ms <m>".
Usage: open3d_slam.py <dataset folder> <frames> <voxel size> <depth max> <poses out>
"""
import os
import sys
import time

import numpy as np
import open3d as o3d
import open3d.core as o3c


def main():
    o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Error)
    folder, frames = sys.argv[1], int(sys.argv[2])
    voxel, depth_max, out = float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
    device = o3c.Device("CPU:0")
    intrinsic = o3c.Tensor([[525.0, 0, 319.5], [0, 525.0, 239.5], [0, 0, 1]], o3c.Dtype.Float64)
    depths, colors = [], []
    for i in range(frames):
        base = os.path.join(folder, "frame-%06d" % i)
        depths.append(o3d.t.io.read_image(base + ".depth.png").to(device))
        colors.append(o3d.t.io.read_image(base + ".color.jpg").to(device))
    T = o3c.Tensor(np.identity(4))
    identity = o3c.Tensor(np.identity(4))
    model = o3d.t.pipelines.slam.Model(voxel, 16, 40000, T, device)
    input_frame = o3d.t.pipelines.slam.Frame(480, 640, intrinsic, device)
    raycast_frame = o3d.t.pipelines.slam.Frame(480, 640, intrinsic, device)
    poses, frame_ms, track_ms, integrate_ms, raycast_ms = [], [], [], [], []
    trunc = 8.0
    for i in range(frames):
        t0 = time.perf_counter()
        input_frame.set_data_from_image("depth", depths[i])
        input_frame.set_data_from_image("color", colors[i])
        if i > 0:
            src = o3d.t.geometry.PointCloud.create_from_depth_image(depths[i], intrinsic, identity, 1000.0,
                                                                    depth_max, 4).to_legacy()
            tgt = o3d.t.geometry.PointCloud.create_from_depth_image(raycast_frame.get_data_as_image("depth"),
                                                                    intrinsic, identity, 1000.0, depth_max,
                                                                    2).to_legacy()
            tgt.estimate_normals(o3d.geometry.KDTreeSearchParamHybrid(radius=0.05, max_nn=20))
            result = o3d.pipelines.registration.registration_icp(
                src, tgt, 0.07, np.identity(4),
                o3d.pipelines.registration.TransformationEstimationPointToPlane(),
                o3d.pipelines.registration.ICPConvergenceCriteria(1e-6, 1e-6, 20))
            T = T @ o3c.Tensor(result.transformation)
        t1 = time.perf_counter()
        poses.append(T.cpu().numpy())
        model.update_frame_pose(i, T)
        model.integrate(input_frame, 1000.0, depth_max, trunc)
        t2 = time.perf_counter()
        model.synthesize_model_frame(raycast_frame, 1000.0, 0.1, depth_max, trunc, False)
        t3 = time.perf_counter()
        frame_ms.append((t3 - t0) * 1000.0)
        track_ms.append((t1 - t0) * 1000.0)
        integrate_ms.append((t2 - t1) * 1000.0)
        raycast_ms.append((t3 - t2) * 1000.0)
    with open(out, "w") as f:
        for p in poses:
            for r in range(4):
                f.write(" ".join("%.9f" % v for v in p[r]) + "\n")
    print("open3d frames %d frame_ms_median %.3f frame_ms_mean %.3f track_ms %.3f integrate_ms %.3f raycast_ms %.3f" %
          (frames, float(np.median(frame_ms)), float(np.mean(frame_ms)), float(np.mean(track_ms)),
           float(np.mean(integrate_ms)), float(np.mean(raycast_ms))))


if __name__ == "__main__":
    main()
