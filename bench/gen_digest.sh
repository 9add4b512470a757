# Sourced by the benchmark scripts.
#
#   gen_digest N
# prints the SHA-256 of the edge farm's /gen/N.bin (byte i is (i*31+7) mod
# 251), from one streamed copy of the pattern.
gen_digest() {
  python3 - "$1" <<'PY'
import hashlib, sys
n = int(sys.argv[1])
# The pattern repeats every 251 bytes; blocks start at multiples of 251.
block = bytes((i * 31 + 7) % 251 for i in range(251 * 4096))
h = hashlib.sha256()
done = 0
while done < n:
    k = min(len(block), n - done)
    h.update(block[:k])
    done += k
print(h.hexdigest())
PY
}
