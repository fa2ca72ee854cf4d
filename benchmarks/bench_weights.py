"""Building a TorchUpscaler from weight bytes, beside what a user would otherwise call.

    python benchmarks/bench_weights.py [--quick]

The peer is the same network built without korbane: torch.load with restricted loading,
spandrel's ModelLoader, moved to the CPU and put into evaluation mode. The upscaler does
that and checks the file before and after torch.load (an archive's entries, a legacy
file's pickles and storages, every loaded tensor against the values the file holds), so
the ratio is what the checks cost on top. The networks are 2x Compacts with random weights,
saved by torch.save as an archive and in the legacy format. Medians of interleaved runs.
"""
import io
import os
import sys

import torch
from spandrel import ModelLoader
from spandrel.architectures.Compact import Compact

sys.path.insert(0, os.path.dirname(__file__))
from _common import interleaved  # noqa: E402

from korbane.upscale.core.torch import TorchUpscaler  # noqa: E402


def weight_file(num_feat, num_conv, legacy):
    net = Compact(num_in_ch=3, num_out_ch=3, num_feat=num_feat, num_conv=num_conv, upscale=2)
    buffer = io.BytesIO()
    # A training checkpoint: the weights twice (params and params_ema share nothing here)
    # and a few notes beside them.
    state = {"params_ema": net.state_dict(), "iter": 400_000, "lr": 2e-4}
    torch.save(state, buffer, _use_new_zipfile_serialization=not legacy)
    return buffer.getvalue()


def main():
    quick = "--quick" in sys.argv
    torch.set_num_threads(os.cpu_count())
    print(f"cores: {os.cpu_count()}; torch {torch.__version__}")
    print(f"  {'weights':34s} {'size':>8s} {'korbane':>10s} {'peer':>10s} {'ratio':>7s}")
    for num_feat, num_conv in [(64, 16), (128, 64)]:
        for legacy in [False, True]:
            data = weight_file(num_feat, num_conv, legacy)

            def ours():
                TorchUpscaler(model_bytes=data, device="cpu")

            def peer():
                state = torch.load(io.BytesIO(data), weights_only=True, map_location="cpu")
                ModelLoader().load_from_state_dict(state).to(torch.device("cpu")).eval()

            times = interleaved({"ours": ours, "peer": peer}, repeat=3 if quick else 9)
            name = f"Compact {num_feat}x{num_conv}, {'legacy' if legacy else 'archive'}"
            print(f"  {name:34s} {len(data) / 2**20:6.1f} MB {times['ours'] * 1e3:7.1f} ms "
                  f"{times['peer'] * 1e3:7.1f} ms {times['ours'] / times['peer']:6.2f}x")


if __name__ == "__main__":
    main()
