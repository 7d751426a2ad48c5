# The accelerator benchmark: matrix throughput in 32- and 16-bit floating point and how much of the
# free accelerator memory can really be used. Arguments: seed, seconds, fill percentage. Prints one
# JSON object and exits 0, also when it can only report an error.
import json
import sys
import time


def main():
    seed = int(sys.argv[1])
    seconds = float(sys.argv[2])
    fill_pct = float(sys.argv[3])
    try:
        import torch
    except Exception:
        print(json.dumps({"error": "PyTorch is not installed for this Python"}))
        return
    if not torch.cuda.is_available():
        print(json.dumps({"error": "PyTorch sees no CUDA accelerator", "torch": torch.__version__}))
        return
    dev = torch.device("cuda", 0)
    torch.manual_seed(seed)
    free, total = torch.cuda.mem_get_info(dev)
    start = time.time()
    n = 8192

    def tflops(dtype):
        a = torch.randn(n, n, device=dev, dtype=dtype)
        b = torch.randn(n, n, device=dev, dtype=dtype)
        torch.matmul(a, b)
        torch.cuda.synchronize(dev)
        count = 0
        t0 = time.time()
        while time.time() - t0 < seconds / 2:
            torch.matmul(a, b)
            count += 1
            if count % 8 == 0:
                torch.cuda.synchronize(dev)
        torch.cuda.synchronize(dev)
        elapsed = time.time() - t0
        del a, b
        return round(2 * n ** 3 * count / elapsed / 1e12, 2)

    fp32 = tflops(torch.float32)
    fp16 = tflops(torch.float16)
    filled = 0
    try:
        torch.cuda.empty_cache()
        free_now, _ = torch.cuda.mem_get_info(dev)
        size = int(free_now * fill_pct / 100)
        if size > 0:
            block = torch.full((size,), 7, dtype=torch.uint8, device=dev)
            step = max(size // 4096, 1)
            if int(block[::step].sum(dtype=torch.int64).item()) > 0:
                filled = size
            del block
    except Exception:
        filled = 0
    print(json.dumps({
        "gpu": torch.cuda.get_device_name(dev),
        "torch": torch.__version__,
        "memory_total_mb": total >> 20,
        "memory_free_mb": free >> 20,
        "filled_mb": filled >> 20,
        "fp32_tflops": fp32,
        "fp16_tflops": fp16,
        "seconds": round(time.time() - start, 1),
    }))


main()
