// Sizes as the console shows them: plain bytes below 1 KiB, otherwise one
// decimal in the largest unit (up to TB) that keeps the value at 1024 or
// more before dividing.
const UNITS = ['KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(1)} ${UNITS[unit]}`;
}
