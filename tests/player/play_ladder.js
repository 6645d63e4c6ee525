// Plays every level of an HLS master playlist in headless Chromium with hls.js, one
// level at a time, and prints what the player saw as JSON on stdout. Judging it is
// left to the caller, so that a broken ladder gives a report rather than a crash.
//
// Usage: node play_ladder.js BASE_URL CHROMIUM [SECONDS] [TIMEOUT_SECONDS] [RATE]
//   BASE_URL serves /page.html (which loads /hls.js) and master.m3u8 beside it.
//        node play_ladder.js --serve CHROMIUM
//   One browser for many ladders: each line on stdin, a JSON object with base,
//   seconds, timeout and rate, is played in a context of its own and answered with
//   its report on one line of stdout; a failure of the driver itself is answered
//   with {"driverError": ...} and ends it.
// playwright-core comes from NODE_PATH.

'use strict';

const fs = require('fs');
const { chromium } = require('playwright-core');

// Both avc1 (High profile, level 3.1) and AAC-LC must be playable, or nothing else
// said here means anything.
const MUXED_TYPE = 'video/mp4; codecs="avc1.64001f,mp4a.40.2"';

function devShmMounted() {
    return fs.readFileSync('/proc/mounts', 'utf8').split('\n')
        .some((line) => line.split(' ')[1] === '/dev/shm');
}

async function launch(executablePath) {
    // playwright adds --headless, --no-first-run, --disable-background-networking,
    // --disable-component-update and a fresh --user-data-dir of its own; it adds
    // --no-sandbox unless told the sandbox is wanted, which it is except as root.
    // Its --disable-dev-shm-usage is only needed where /dev/shm is missing.
    return chromium.launch({
        executablePath,
        headless: true,
        chromiumSandbox: process.getuid() !== 0,
        ignoreDefaultArgs: devShmMounted() ? ['--disable-dev-shm-usage'] : [],
        args: [
            '--disable-gpu',
            '--disable-quic',
            '--disable-sync',
            '--autoplay-policy=no-user-gesture-required',
        ],
    });
}

// Runs inside the page: plays level `index` alone from the start, `rate` times as fast
// as real time, until the clock has moved `seconds`, the media has ended, an error
// other than a stall is reported, or the time is up.
async function playLevel({ index, seconds, timeoutMs, rate }) {
    const seen = {
        index, errors: [], holeSkips: [], stalls: [], keysLoaded: 0, buffered: [], codecs: {},
    };
    // The seconds of media buffered from the current time on.
    const bufferedAhead = ({ buffered, currentTime }) => {
        for (let i = 0; i < buffered.length; i += 1) {
            if (buffered.start(i) <= currentTime && currentTime < buffered.end(i)) {
                return buffered.end(i) - currentTime;
            }
        }
        return 0;
    };
    const video = document.createElement('video');
    document.body.append(video);
    const hls = new Hls({ startLevel: index, capLevelToPlayerSize: false, debug: false });
    hls.on(Hls.Events.ERROR, (event, data) => {
        const error = {
            details: data.details, fatal: data.fatal,
            reason: String(data.reason || data.error || ''), at: video.currentTime,
        };
        // H.264 with B-frames shows its first picture a few frames after the first
        // sound, so the buffer opens with a small gap. When the browser has not stepped
        // over it by the next poll, hls.js does and reports that as a non-fatal error.
        // Such steps are kept apart, with where they landed, for the caller to judge.
        const skip = data.details === Hls.ErrorDetails.BUFFER_SEEK_OVER_HOLE && !data.fatal;
        // A stall is reported whenever the clock stops, also where the browser's
        // decoder falls behind the rate with the media it needs in the buffer; playing
        // goes on, and whether it came back and reached the end is the caller's to
        // judge, with how much of the buffer lay ahead when it stopped.
        const stall = data.details === Hls.ErrorDetails.BUFFER_STALLED_ERROR && !data.fatal;
        if (stall) error.ahead = bufferedAhead(video);
        (skip ? seen.holeSkips : stall ? seen.stalls : seen.errors).push(error);
    });
    hls.on(Hls.Events.KEY_LOADED, () => { seen.keysLoaded += 1; });
    // hls.js decrypts media segments inside its demuxer and says nothing of it: a
    // segment buffered under an AES-128 key is one that was decrypted and parsed.
    hls.on(Hls.Events.FRAG_BUFFERED, (event, { frag }) => seen.buffered.push(
        { level: frag.level, method: frag.decryptdata ? frag.decryptdata.method : null }));
    hls.on(Hls.Events.BUFFER_CODECS, (event, tracks) => {
        for (const [kind, track] of Object.entries(tracks)) seen.codecs[kind] = track.codec;
    });
    // Fixing the load level before anything loads keeps the automatic choice out.
    hls.on(Hls.Events.MANIFEST_PARSED, () => { hls.loadLevel = index; });
    video.addEventListener('error', () => seen.errors.push({
        details: 'video element error', fatal: true, reason: video.error && video.error.message,
    }));

    let start = null;
    // Faster only once it plays: run several times as fast from the first moment, on a
    // busy machine, hls.js once stalled for good at the 0.1 s gap at the start of the
    // buffer that it otherwise skips.
    video.addEventListener('playing', () => {
        if (start !== null) return;
        start = video.currentTime;
        video.playbackRate = rate;
    });
    hls.loadSource('master.m3u8');
    hls.attachMedia(video);
    video.play().catch((error) => seen.errors.push({
        details: 'play() refused', fatal: true, reason: String(error),
    }));

    const deadline = performance.now() + timeoutMs;
    while (performance.now() < deadline && seen.errors.length === 0 && !video.ended
           && !(start !== null && video.currentTime - start >= seconds)) {
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
    Object.assign(seen, {
        timedOut: performance.now() >= deadline,
        ended: video.ended,
        advanced: start === null ? 0 : video.currentTime - start,
        level: (({ width, height, bitrate, url }) => ({ width, height, bitrate, url: url[0] }))(
            hls.levels[index]),
        levelCount: hls.levels.length,
        currentLevel: hls.currentLevel,
        videoWidth: video.videoWidth,
        videoHeight: video.videoHeight,
        audioDecodedBytes: video.webkitAudioDecodedByteCount,
        videoDecodedBytes: video.webkitVideoDecodedByteCount,
        videoFrames: video.getVideoPlaybackQuality().totalVideoFrames,
    });
    hls.destroy();
    video.remove();
    return seen;
}

async function levelCount(page, timeoutMs) {
    return page.evaluate(({ timeoutMs }) => new Promise((resolve) => {
        const hls = new Hls();
        const done = (count) => { hls.destroy(); resolve(count); };
        hls.on(Hls.Events.MANIFEST_PARSED, (event, data) => done(data.levels.length));
        hls.on(Hls.Events.ERROR, () => done(0));
        setTimeout(() => done(0), timeoutMs);
        hls.loadSource('master.m3u8');
    }), { timeoutMs });
}

// The report of one ladder, played in a browser context of its own, as a browser
// started for it alone would play it: nothing cached, nothing kept.
async function playLadder(browser, base, seconds, timeoutMs, rate) {
    const report = { browser: browser.version(), levels: [] };
    const context = await browser.newContext();
    try {
        const page = await context.newPage();
        const responses = [];
        page.on('response', (response) => responses.push(
            { url: response.url(), status: response.status() }));
        page.on('requestfailed', (request) => responses.push(
            { url: request.url(), status: 0, failure: request.failure().errorText }));
        page.on('pageerror', (error) => { report.pageError = String(error); });
        await page.goto(new URL('page.html', base).href);

        Object.assign(report, await page.evaluate((type) => ({
            hlsVersion: Hls.version,
            hlsSupported: Hls.isSupported(),
            muxedTypeSupported: MediaSource.isTypeSupported(type),
        }), MUXED_TYPE));
        if (!report.hlsSupported || !report.muxedTypeSupported) return report;

        const count = await levelCount(page, timeoutMs);
        for (let index = 0; index < count; index += 1) {
            responses.length = 0;
            const seen = await page.evaluate(playLevel, { index, seconds, timeoutMs, rate });
            seen.responses = responses.slice();
            report.levels.push(seen);
        }
        return report;
    } finally {
        await context.close();
    }
}

async function main() {
    const [base, executablePath, seconds = '2', timeout = '20', rate = '1'] = process.argv.slice(2);
    const browser = await launch(executablePath);
    try {
        return await playLadder(browser, base, Number(seconds), Number(timeout) * 1000,
                                Number(rate));
    } finally {
        await browser.close();
    }
}

// Starting and closing the browser takes about a second of CPU time, a sixth of what
// playing a 14 s ladder of four levels takes: a test run that plays a hundred ladders
// starts it once for each of its workers.
async function serve(executablePath) {
    const browser = await launch(executablePath);
    const lines = require('readline').createInterface({ input: process.stdin });
    try {
        for await (const line of lines) {
            if (!line.trim()) continue;
            const { base, seconds, timeout, rate } = JSON.parse(line);
            const report = await playLadder(browser, base, seconds, timeout * 1000, rate);
            process.stdout.write(`${JSON.stringify(report)}\n`);
        }
    } finally {
        await browser.close();
    }
}

// Another driver may take the browser as this one launches it.
module.exports = { launch };

if (require.main === module && process.argv[2] === '--serve') {
    serve(process.argv[3]).then(
        () => process.exit(0),
        (error) => {
            process.stdout.write(`${JSON.stringify({ driverError: String(error.stack || error) })}\n`);
            process.exit(1);
        },
    );
} else if (require.main === module) {
    main().then(
        (report) => process.stdout.write(`${JSON.stringify(report)}\n`),
        (error) => { process.stderr.write(`${error.stack || error}\n`); process.exit(1); },
    );
}
