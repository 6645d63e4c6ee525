// Plays every level of an HLS master playlist in Shaka Player in headless Chromium,
// one level at a time, and prints what it saw as JSON on stdout: where the buffer
// began, whether the media ended, how far it played, errors and stalls.
//
// Usage: node shaka_check.js BASE_URL CHROMIUM [TIMEOUT_SECONDS] [RATE]
//   BASE_URL serves /shaka.html (which loads /shaka-player.js) and master.m3u8 beside it.
// playwright-core comes from NODE_PATH; the browser is launched as the hls.js
// driver launches it.

'use strict';

const path = require('path');
const { launch } = require(path.join(__dirname, '..', 'tests', 'player', 'play_ladder.js'));

// Runs inside the page: the levels Shaka finds, by height, lowest first.
async function levelHeights() {
    shaka.polyfill.installAll();
    const video = document.createElement('video');
    document.body.append(video);
    const player = new shaka.Player();
    await player.attach(video);
    await player.load('master.m3u8');
    const heights = [...new Set(player.getVariantTracks().map((t) => t.height))].sort((a, b) => a - b);
    await player.destroy();
    video.remove();
    return heights;
}

// Runs inside the page: plays the level of `height` alone from the start, `rate` times
// as fast as real time once it plays, until it ends, fails or the time is up.
async function playLevel({ height, timeoutMs, rate }) {
    const seen = { height, errors: [], waiting: 0 };
    const video = document.createElement('video');
    video.muted = true;
    document.body.append(video);
    const player = new shaka.Player();
    await player.attach(video);
    player.configure({
        abr: { enabled: false },
        restrictions: { minHeight: height, maxHeight: height },
    });
    player.addEventListener('error', (event) => seen.errors.push({
        code: event.detail && event.detail.code, message: String(event.detail && event.detail.message),
    }));
    video.addEventListener('waiting', () => { seen.waiting += 1; });
    video.addEventListener('playing', () => {
        if (seen.started === undefined) {
            seen.started = video.currentTime;
            video.playbackRate = rate;
        }
    });
    try {
        await player.load('master.m3u8');
    } catch (error) {
        seen.errors.push({ code: error.code, message: String(error.message || error) });
    }
    const deadline = performance.now() + timeoutMs;
    while (performance.now() < deadline && seen.errors.length === 0 && video.buffered.length === 0) {
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
    seen.bufferedFrom = video.buffered.length ? video.buffered.start(0) : null;
    video.play().catch((error) => seen.errors.push({ code: 'play', message: String(error) }));
    while (performance.now() < deadline && seen.errors.length === 0 && !video.ended) {
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const stats = player.getStats();
    Object.assign(seen, {
        timedOut: performance.now() >= deadline,
        ended: video.ended,
        reached: video.currentTime,
        duration: video.duration,
        decodedFrames: stats.decodedFrames,
        droppedFrames: stats.droppedFrames,
        bufferingTime: stats.bufferingTime,
        variant: (player.getVariantTracks().find((t) => t.active) || {}).height,
    });
    await player.destroy();
    video.remove();
    return seen;
}

async function main() {
    const [base, executablePath, timeout = '60', rate = '4'] = process.argv.slice(2);
    const timeoutMs = Number(timeout) * 1000;
    const browser = await launch(executablePath);
    const report = { browser: browser.version(), levels: [] };
    try {
        const page = await browser.newPage();
        page.on('pageerror', (error) => { report.pageError = String(error); });
        await page.goto(new URL('shaka.html', base).href);
        report.shakaVersion = await page.evaluate(() => shaka.Player.version);
        for (const height of await page.evaluate(levelHeights)) {
            report.levels.push(await page.evaluate(playLevel, { height, timeoutMs, rate: Number(rate) }));
        }
        return report;
    } finally {
        await browser.close();
    }
}

main().then(
    (report) => process.stdout.write(`${JSON.stringify(report)}\n`),
    (error) => { process.stderr.write(`${error.stack || error}\n`); process.exit(1); },
);
