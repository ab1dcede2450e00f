"""The same program as a user might write it in Python: a row at a time."""
import sys

sys.stdout.write("Enter pyramid size: ")
sys.stdout.flush()
size = int(sys.stdin.readline())
for i in range(size):
    sys.stdout.write(" " * i + "*" * (2 * (size - i) - 1) + "\n")
