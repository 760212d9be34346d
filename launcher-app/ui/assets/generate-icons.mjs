#!/usr/bin/env node
// Builds the launcher's window and executable icons from the mark image.
//
//   node generate-icons.mjs <output-dir>
//
// Writes <output-dir>/icon.png (256 x 256) and <output-dir>/icon.ico (16, 32, 48, 64, 128 and 256
// pixels, every directory entry a 32-bit PNG). The icon is the mark in #e1e1e7 on a #09090b square
// with rounded corners. On the 512-pixel master the square has corner radius 112; the mark's alpha
// channel, scaled to 576 x 576 and cut to its central 512 x 512, masks a flat #e1e1e7 layer laid
// over the square. Every size is the master scaled down.
//
// Tools: dwebp (webp), rsvg-convert (librsvg2-bin), convert (imagemagick). The output is the same
// bytes on every run (PNG time chunks are left out).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const SIZES = [16, 32, 48, 64, 128, 256];
const here = dirname(fileURLToPath(import.meta.url));

function run(tool, args) {
  execFileSync(tool, args, { stdio: ['ignore', 'ignore', 'inherit'] });
}

function masterSvg(markPngBase64) {
  return `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="512" height="512" viewBox="0 0 512 512">
  <defs>
    <filter id="tint" x="0" y="0" width="100%" height="100%" color-interpolation-filters="sRGB">
      <feFlood flood-color="#e1e1e7" result="ink"/>
      <feComposite in="ink" in2="SourceAlpha" operator="in"/>
    </filter>
    <clipPath id="square"><rect width="512" height="512"/></clipPath>
  </defs>
  <rect width="512" height="512" rx="112" ry="112" fill="#09090b"/>
  <g clip-path="url(#square)">
    <image x="-32" y="-32" width="576" height="576" preserveAspectRatio="none" filter="url(#tint)"
           xlink:href="data:image/png;base64,${markPngBase64}"/>
  </g>
</svg>
`;
}

// ICO container whose entries each hold a PNG image.
function icoFromPngs(images) {
  const header = Buffer.alloc(6);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  const entries = [];
  let offset = 6 + 16 * images.length;
  for (const { size, png } of images) {
    const entry = Buffer.alloc(16);
    entry.writeUInt8(size >= 256 ? 0 : size, 0);
    entry.writeUInt8(size >= 256 ? 0 : size, 1);
    entry.writeUInt8(0, 2);
    entry.writeUInt8(0, 3);
    entry.writeUInt16LE(1, 4);
    entry.writeUInt16LE(32, 6);
    entry.writeUInt32LE(png.length, 8);
    entry.writeUInt32LE(offset, 12);
    offset += png.length;
    entries.push(entry);
  }
  return Buffer.concat([header, ...entries, ...images.map((i) => i.png)]);
}

function main() {
  const outDir = process.argv[2];
  if (!outDir) {
    process.stderr.write('usage: node generate-icons.mjs <output-dir>\n');
    process.exit(2);
  }
  const work = mkdtempSync(join(tmpdir(), 'corvane-icons-'));
  try {
    const markPng = join(work, 'mark.png');
    run('dwebp', ['-quiet', join(here, 'pelidor.webp'), '-o', markPng]);
    const svgPath = join(work, 'master.svg');
    writeFileSync(svgPath, masterSvg(readFileSync(markPng).toString('base64')));
    const master = join(work, 'master.png');
    run('rsvg-convert', ['-w', '512', '-h', '512', svgPath, '-o', master]);

    const images = SIZES.map((size) => {
      const file = join(work, `icon-${size}.png`);
      run('convert', [master, '-filter', 'Lanczos', '-resize', `${size}x${size}`, '-strip',
        '-define', 'png:exclude-chunks=date,time,tIME', `PNG32:${file}`]);
      return { size, png: readFileSync(file) };
    });

    const target = resolve(outDir);
    mkdirSync(target, { recursive: true });
    writeFileSync(join(target, 'icon.png'), images[images.length - 1].png);
    writeFileSync(join(target, 'icon.ico'), icoFromPngs(images));
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

main();
