// The client's page. It keeps no state of its own: it draws the last "state" message and the
// event messages, and every button sends one page action. Video arrives through the frame
// channel: "videoBuffer" names a buffer, each "videoFrame" says new pixels are in it, and every
// frame is answered with exactly one "frameConsumed".
'use strict';

(() => {
  const $ = id => document.getElementById(id);

  const page = {
    host: null,
    state: null,
    mode: 'main',       // 'main', 'viewer' (a stream's own window) or 'popout' (a chat file's window)
    viewerName: '',
    inlineName: '',     // stream shown over the whole main page
    avatars: new Map(), // nickname -> data URL
    media: new Map(),   // attachment id -> data URL
    messagesKey: '',
    lastRead: '',
    monitorActive: false,
  };

  // ---- messaging -------------------------------------------------------------------------

  function post(action) {
    if (page.host) page.host.postMessage(action);
  }

  function receive(m) {
    const handler = handlers[m.type];
    if (handler) handler(m);
  }

  // The client gives every document window.quorlaneHost before the page's own scripts run.
  function connect() {
    const host = window.quorlaneHost;
    if (!host || typeof host.postMessage !== 'function') return;
    page.host = host;
    host.addEventListener('message', event => {
      const m = event.data;
      if (m && typeof m === 'object' && !Array.isArray(m)) receive(m);
    });
    post({ action: 'ready' });
  }

  // ---- small helpers ---------------------------------------------------------------------

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === 'class') node.className = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else if (value !== undefined && value !== null && value !== false) node.setAttribute(key, value === true ? '' : value);
    }
    for (const child of children.flat()) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function button(label, action, extra) {
    return el('button', Object.assign({ type: 'button', onclick: e => { e.stopPropagation(); post(action); } }, extra || {}), label);
  }

  function toast(text) {
    if (typeof text !== 'string' || !text) return;
    const note = el('div', { class: 'notice' }, text);
    $('notices').append(note);
    setTimeout(() => note.remove(), 6000);
    while ($('notices').children.length > 5) $('notices').firstChild.remove();
  }

  const str = v => (typeof v === 'string' ? v : '');
  const arr = v => (Array.isArray(v) ? v : []);
  const obj = v => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});

  function clock(ms) {
    const d = new Date(Number(ms));
    return isNaN(d) ? '' : d.toLocaleString('ru-RU', { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' });
  }

  function duration(ms) {
    const s = Math.max(0, Math.floor(Number(ms) / 1000) || 0);
    return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
  }

  function size(bytes) {
    const n = Number(bytes) || 0;
    if (n >= 1048576) return `${(n / 1048576).toFixed(1)} МБ`;
    if (n >= 1024) return `${Math.round(n / 1024)} КБ`;
    return `${n} Б`;
  }

  // Text with its web links made clickable; a click asks the client, the page never navigates.
  function linkify(text) {
    const parts = [];
    const pattern = /https?:\/\/[^\s<>"]+/g;
    let at = 0;
    for (const match of text.matchAll(pattern)) {
      parts.push(text.slice(at, match.index));
      const url = match[0];
      parts.push(el('span', { class: 'link', onclick: () => post({ action: 'link', url }) }, url));
      at = match.index + url.length;
    }
    parts.push(text.slice(at));
    return parts;
  }

  // ---- video frames ----------------------------------------------------------------------

  const frames = {
    buffers: new Map(),  // name -> Map(buffer id -> {url, width, height})
    canvases: new Map(), // name -> canvas showing that name
    stats: new Map(),    // name -> counters for "displayFps"
    images: new Map(),   // name -> ImageData reused while the size stays

    canvas(name) {
      let canvas = this.canvases.get(name);
      if (!canvas) {
        canvas = el('canvas', { width: 16, height: 9, 'data-name': name });
        this.canvases.set(name, canvas);
      }
      return canvas;
    },

    statsOf(name) {
      let s = this.stats.get(name);
      if (!s) {
        s = { received: 0, replaced: 0, painted: 0, paintedThen: 0, uploadMs: 0, uploads: 0, maxUploadMs: 0,
              maxPaintGapMs: 0, lastPaint: 0, lastSequence: 0, pending: 0 };
        this.stats.set(name, s);
      }
      return s;
    },

    announce(m) {
      const name = str(m.name);
      if (!this.buffers.has(name)) this.buffers.set(name, new Map());
      this.buffers.get(name).set(str(m.buffer), { url: str(m.url), width: Number(m.width) || 0, height: Number(m.height) || 0 });
    },

    clear(name) {
      this.buffers.delete(name);
      this.images.delete(name);
    },

    frame(m) {
      const name = str(m.name);
      const answer = failed => {
        const reply = { action: 'frameConsumed', name: m.name, buffer: m.buffer, sequence: m.sequence };
        if (failed) reply.failed = true;
        post(reply);
      };
      const stats = this.statsOf(name);
      stats.received++;
      const info = (this.buffers.get(name) || new Map()).get(str(m.buffer));
      const canvas = this.canvases.get(name);
      // Nothing shows this name (or the buffer is unknown): the frame is let go at once.
      if (!info || !info.url || !canvas || !canvas.isConnected) {
        stats.replaced++;
        answer(false);
        return;
      }
      const started = performance.now();
      stats.pending++;
      const request = new XMLHttpRequest();
      request.open('GET', `${info.url}?s=${encodeURIComponent(str(m.sequence))}`);
      request.responseType = 'arraybuffer';
      request.onload = () => {
        stats.pending--;
        const bytes = request.response;
        if (!bytes || bytes.byteLength !== info.width * info.height * 4) {
          answer(true);
          return;
        }
        const sequence = Number(m.sequence) || 0;
        if (sequence > stats.lastSequence) {
          stats.lastSequence = sequence;
          this.draw(name, canvas, bytes, info.width, info.height);
          const now = performance.now();
          const upload = now - started;
          stats.uploadMs += upload;
          stats.uploads++;
          stats.maxUploadMs = Math.max(stats.maxUploadMs, upload);
          if (stats.lastPaint) stats.maxPaintGapMs = Math.max(stats.maxPaintGapMs, now - stats.lastPaint);
          stats.lastPaint = now;
          stats.painted++;
        } else {
          stats.replaced++;
        }
        answer(false);
      };
      request.onerror = () => { stats.pending--; answer(true); };
      request.send();
    },

    // Buffer pixels are blue, green, red, alpha; the canvas wants red, green, blue, alpha.
    draw(name, canvas, bytes, width, height) {
      if (canvas.width !== width || canvas.height !== height) {
        canvas.width = width;
        canvas.height = height;
      }
      const context = canvas.getContext('2d', { alpha: false });
      let image = this.images.get(name);
      if (!image || image.width !== width || image.height !== height) {
        image = context.createImageData(width, height);
        this.images.set(name, image);
      }
      const source = new Uint32Array(bytes);
      const target = new Uint32Array(image.data.buffer);
      for (let i = 0; i < source.length; i++) {
        const v = source[i];
        target[i] = (v & 0xff00ff00) | ((v >>> 16) & 0xff) | ((v & 0xff) << 16);
      }
      context.putImageData(image, 0, 0);
    },

    // Once a second, for every stream on screen: what the page displayed.
    report() {
      const streams = new Map(arr(page.state && page.state.streams).map(s => [str(s.name), s]));
      for (const [name, canvas] of this.canvases) {
        if (name === '__file__' || !canvas.isConnected) continue;
        if (page.mode === 'main' && !streams.has(name)) continue;
        const s = this.statsOf(name);
        const metrics = obj(streams.has(name) ? streams.get(name).metrics : {});
        post({
          action: 'displayFps', name, fps: s.painted - s.paintedThen,
          received: s.received, replaced: s.replaced, painted: s.painted,
          uploadMs: s.uploads ? s.uploadMs / s.uploads : 0, maxUploadMs: s.maxUploadMs, maxPaintGapMs: s.maxPaintGapMs,
          decodedFps: Number(metrics.decodedFps) || 0, decodeMs: Number(metrics.decodeMs) || 0,
          loss: Number(metrics.loss) || 0, jitter: Number(metrics.jitter) || 0, pending: s.pending,
          buffer: Number(metrics.buffer) || 0, dropped: Number(metrics.dropped) || 0,
        });
        s.paintedThen = s.painted;
        s.uploadMs = 0;
        s.uploads = 0;
        s.maxUploadMs = 0;
        s.maxPaintGapMs = 0;
      }
    },
  };

  // ---- the main page ---------------------------------------------------------------------

  function render() {
    const s = page.state;
    if (!s) return;
    if (page.mode === 'viewer') { renderViewer(); return; }
    if (page.mode !== 'main') return;
    document.body.classList.toggle('inline', !!page.inlineName);
    $('viewer').hidden = !page.inlineName;

    $('roomTitle').textContent = str(s.roomName);
    $('maximize').textContent = s.maximized ? '❐' : '□';
    renderUpdate(obj(s.update));
    renderRooms(s);
    renderUsers(s);
    renderStreams(s);
    renderChat(s);
    renderBar(s);
    // Last: the inline stream's picture moves from its tile to the stage.
    if (page.inlineName) renderViewer();
  }

  function renderUpdate(update) {
    const box = $('update');
    box.replaceChildren();
    if (update.available && update.version) {
      box.append(`Доступна версия ${str(update.version)} `);
      if (update.canInstall) box.append(button('Обновить', { action: 'installUpdate' }));
    } else if (update.error) {
      box.append(el('span', { class: 'error' }, str(update.error)));
    }
  }

  function renderRooms(s) {
    const list = $('rooms');
    list.replaceChildren(...arr(s.rooms).map(room => {
      const id = String(room.id ?? '');
      const current = id === str(s.room);
      return el('li', { class: current ? 'current' : '', title: str(room.description), onclick: () => post({ action: 'channel', id }) },
        el('span', {}, str(room.name) || id),
        current ? null : button('чат', { action: 'previewChannel', id }, { class: 'preview', title: 'Читать чат комнаты' }));
    }));
  }

  function userItem(u, withRoom, roomNames) {
    const name = str(u.name);
    const avatar = page.avatars.get(name);
    const marks = [];
    if (u.micMuted === true) marks.push('🎙̸');
    if (u.deafened === true) marks.push('🔇');
    if (u.localMuted === true) marks.push('🙉');
    return el('li', {
      'data-name': name,
      oncontextmenu: e => { e.preventDefault(); post({ action: 'userMenu', name }); },
    },
    avatar ? el('img', { class: 'avatar', src: avatar, alt: '' }) : el('span', { class: 'avatar' }),
    el('span', {}, str(u.label) || name),
    u.streaming ? el('span', { class: 'live' }, 'В ЭФИРЕ') : null,
    el('span', { class: 'state' }, withRoom ? (roomNames.get(str(u.room)) || str(u.room)) : marks.join(' ')));
  }

  function renderUsers(s) {
    const roomNames = new Map(arr(s.rooms).map(r => [String(r.id ?? ''), str(r.name)]));
    const users = arr(s.users);
    const here = users.filter(u => str(u.room) === str(s.room));
    const seen = new Set(here.map(u => str(u.name)));
    const others = users.filter(u => !seen.has(str(u.name)));
    $('membersTitle').textContent = `В комнате — ${here.length}`;
    $('members').replaceChildren(...here.map(u => userItem(u, false, roomNames)));
    $('others').replaceChildren(...others.map(u => userItem(u, true, roomNames)));
  }

  function renderStreams(s) {
    const box = $('streams');
    const tiles = arr(s.streams).map(stream => {
      const name = str(stream.name);
      const metrics = obj(stream.metrics);
      const tools = [];
      if (stream.own) tools.push(button('Остановить', { action: 'stopStream' }));
      else if (stream.watching) {
        tools.push(button('В окне', { action: 'popout', name }));
        tools.push(button('Во весь экран', { action: 'fullscreen', name }));
        tools.push(button('Не смотреть', { action: 'unwatch', name }));
      } else tools.push(button('Смотреть', { action: 'watch', name }));
      const facts = [];
      if (metrics.width && metrics.height) facts.push(`${metrics.width}×${metrics.height}`);
      if (metrics.fps !== undefined) facts.push(`${Math.round(Number(metrics.fps) || 0)} кадр/с`);
      if (metrics.target) facts.push(`цель ${metrics.target}`);
      if (metrics.bitrate) facts.push(`${Math.round(Number(metrics.bitrate) / 1000)} кбит/с`);
      if (metrics.encoder) facts.push(str(metrics.encoder));
      return el('div', { class: stream.watching && !stream.own ? 'stream watching' : 'stream' },
        el('div', { class: 'head' }, el('span', { class: 'name' }, str(stream.label) || name), tools),
        frames.canvas(name),
        el('div', { class: 'metrics' }, facts.join(' · ')));
    });
    box.replaceChildren(...tiles);
  }

  function renderChat(s) {
    $('chatRoomName').textContent = str(s.chatRoomName) || 'Чат';
    $('chatBack').hidden = !s.chatRoom || s.chatRoom === s.room;
    $('older').hidden = !s.older;
    $('text').disabled = !s.canSend;
    $('sendButton').disabled = !s.canSend;
    $('attach').disabled = !s.canSend;
    $('text').placeholder = s.canSend ? `Сообщение в ${str(s.chatRoomName) || 'чат'}` : 'Подключитесь к комнате, чтобы писать';

    const messages = arr(s.messages);
    const key = JSON.stringify(messages) + '|' + s.canDeleteMessages + '|' + page.media.size;
    if (key !== page.messagesKey) {
      page.messagesKey = key;
      const list = $('messages');
      const atBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
      list.replaceChildren(...messages.map(m => messageItem(m, s)));
      if (atBottom) list.scrollTop = list.scrollHeight;
    }
    const last = messages.length ? String(messages[messages.length - 1].id ?? '') : '';
    const list = $('messages');
    if (last && last !== page.lastRead && list.scrollHeight - list.scrollTop - list.clientHeight < 40) {
      page.lastRead = last;
      post({ action: 'chatRead', through: last });
    }

    const transfer = obj(s.transfer);
    const box = $('transfer');
    box.hidden = !transfer.visible;
    if (transfer.visible) {
      const total = Number(transfer.total) || 0;
      const done = Number(transfer.done) || 0;
      box.replaceChildren(
        `${str(transfer.name)} — ${str(transfer.status)}${total ? ` (${Math.floor(done * 100 / total)}%)` : ''} `,
        transfer.error ? el('span', { class: 'error' }, str(transfer.error) + ' ') : null,
        button('Отменить', { action: 'cancelTransfer' }), ' ',
        button('Повторить', { action: 'retryTransfer' }), ' ',
        button('Скрыть', { action: 'hideTransfer' }));
    }
  }

  function messageItem(m, s) {
    const id = String(m.id ?? '');
    const attachment = obj(m.attachment);
    const tools = el('span', { class: 'tools' },
      button('Копировать', { action: 'copy', id }),
      s.canDeleteMessages ? button('Удалить', { action: 'deleteMessage', id }) : null);
    let file = null;
    if (attachment.id) {
      const image = page.media.get(str(attachment.id));
      file = el('div', { class: 'file' },
        image ? el('img', { src: image, alt: str(attachment.name), onclick: () => post({ action: 'mediaPopout', id, position: 0 }) }) : null,
        el('span', {}, `${str(attachment.name)} · ${size(attachment.size)}`),
        attachment.expired ? el('span', { class: 'error' }, 'Файл больше не хранится на сервере')
          : [button('Открыть', { action: 'file', id }), button('Скачать', { action: 'downloadFile', id }),
             button('Показать в папке', { action: 'reveal', id })]);
    }
    return el('li', { 'data-id': id },
      el('span', { class: 'who' }, str(m.label) || str(m.nickname)),
      el('span', { class: 'when' }, clock(m.created_at)), tools,
      el('div', { class: 'body' }, linkify(str(m.body))),
      file);
  }

  function renderBar(s) {
    $('me').textContent = str(s.name) || 'Без имени';
    $('connection').textContent = s.connected ? `Подключено: ${str(s.roomName)}` : s.connecting ? 'Подключение…' : 'Не подключено';
    $('connect').hidden = !!(s.connected || s.connecting);
    $('disconnect').hidden = !(s.connected || s.connecting);
    $('disconnect').textContent = s.connecting && !s.connected ? 'Отменить' : 'Отключиться';
    $('mic').classList.toggle('on', !!s.micMuted);
    $('mic').textContent = s.micMuted ? 'Микрофон выключен' : 'Микрофон';
    $('deafen').classList.toggle('on', !!s.deafened);
    $('deafen').textContent = s.deafened ? 'Звук выключен' : 'Звук';
    $('share').disabled = !s.connected;
    $('share').textContent = s.sharing ? 'Остановить показ' : 'Показать экран';
    $('share').classList.toggle('active', !!s.sharing);
  }

  // ---- a stream on its own (viewer window, or inline over the main page) ----------------

  function renderViewer() {
    const name = page.mode === 'viewer' ? page.viewerName : page.inlineName;
    const stream = arr(page.state && page.state.streams).find(st => str(st.name) === name);
    $('viewerTitle').textContent = stream ? str(stream.label) || name : name;
    const canvas = frames.canvas(name);
    if (canvas.parentNode !== $('viewerStage')) $('viewerStage').replaceChildren(canvas);
    $('viewerMinimize').hidden = page.mode !== 'viewer';
    $('viewerMaximize').hidden = page.mode !== 'viewer';
  }

  function enterViewer(name) {
    page.mode = 'viewer';
    page.viewerName = name;
    document.body.classList.add('inline');
    $('viewer').hidden = false;
    renderViewer();
  }

  // ---- the file player ------------------------------------------------------------------

  let seeking = false;
  function renderPlayer(m) {
    $('player').hidden = !m.open;
    if (!m.open) return;
    const canvas = frames.canvas('__file__');
    if (canvas.parentNode !== $('player')) {
      $('playerCanvas').replaceWith(canvas);
      canvas.id = 'playerCanvas';
    }
    $('playerTitle').textContent = str(m.title);
    $('playerError').textContent = str(m.error);
    $('playerPlay').textContent = m.playing ? 'Пауза' : 'Пуск';
    $('playerPlay').dataset.playing = m.playing ? '1' : '';
    $('playerSeek').max = String(Number(m.duration) || 0);
    if (!seeking) $('playerSeek').value = String(Number(m.position) || 0);
    $('playerTime').textContent = `${duration(m.position)} / ${duration(m.duration)}`;
    $('playerMute').checked = !!m.muted;
    $('playerVolume').value = String(Number(m.volume) || 0);
    $('playerFullscreen').textContent = m.fullscreen ? 'Обычный размер' : 'Во весь экран';
    $('playerFullscreen').dataset.on = m.fullscreen ? '1' : '';
  }

  const player = (command, value) => post(value === undefined ? { action: 'filePlayer', command } : { action: 'filePlayer', command, value });

  // ---- a chat file in its own window ----------------------------------------------------

  function enterPopout(m) {
    page.mode = 'popout';
    document.body.classList.add('inline');
    $('viewer').hidden = true;
    $('popout').hidden = false;
    $('popoutTitle').textContent = str(m.title);
    const url = str(m.url);
    const image = /\.(png|jpe?g|gif|webp|bmp)$/i.test(str(m.title));
    let media;
    if (image) media = el('img', { src: url, alt: str(m.title) });
    else {
      media = el('video', { src: url, controls: true, autoplay: true });
      const position = Number(m.position);
      if (position > 0) media.addEventListener('loadedmetadata', () => { media.currentTime = position; }, { once: true });
    }
    $('popoutStage').replaceChildren(media);
  }

  // ---- sharing ----------------------------------------------------------------------------

  let chosenSource = null;
  function openPicker() {
    chosenSource = null;
    $('pickerStart').disabled = true;
    $('sources').replaceChildren(el('p', {}, 'Загрузка…'));
    const settings = obj(page.state && page.state.settings);
    if (settings.fps) $('fps').value = String(settings.fps);
    if (settings.quality !== undefined) $('quality').value = String(settings.quality);
    $('bitrate').value = String(Number(settings.bitrate) || 0);
    $('streamAudio').checked = !!settings.streamAudio;
    $('audioMode').value = settings.audioMode === 'system' ? 'system' : 'application';
    if (!$('picker').open) $('picker').showModal();
    post({ action: 'captureSources' });
  }

  function showSources(m) {
    const tiles = arr(m.sources).map(source => {
      const id = source.kind === 'window' ? `window:${str(source.window)}` : str(source.id);
      const tile = el('div', { class: 'source', 'data-window': str(source.window), onclick: () => {
        chosenSource = id;
        for (const other of $('sources').children) other.classList.toggle('chosen', other === tile);
        $('pickerStart').disabled = false;
      } },
      el('img', { src: str(source.image) || undefined, alt: '' }),
      el('span', { title: str(source.label) }, `${str(source.label)} · ${source.width}×${source.height}`));
      return tile;
    });
    $('sources').replaceChildren(...(tiles.length ? tiles : [el('p', {}, 'Нечего показать')]));
    arr(m.sources).filter(s => s.kind === 'window').slice(0, 24)
      .forEach(s => post({ action: 'capturePreview', window: str(s.window) }));
  }

  function showPreview(m) {
    const image = str(m.image);
    if (!image || image === 'data:image/jpeg;base64,') return;
    for (const tile of $('sources').children)
      if (tile.dataset.window === str(m.window)) tile.querySelector('img').src = image;
  }

  // ---- voice settings --------------------------------------------------------------------

  function voiceOptions() {
    return Object.assign({}, obj(page.state && page.state.settings), {
      input: $('inputDevice').value,
      output: $('outputDevice').value,
      transmissionMode: Number($('transmission').value),
      voiceThreshold: Number($('threshold').value),
      autoSensitivity: $('autoSensitivity').checked,
      noise: Number($('noise').value),
      echo: $('echo').checked,
    });
  }

  function openSettings() {
    const s = page.state || {};
    const settings = obj(s.settings);
    const fill = (select, devices, chosen) => {
      select.replaceChildren(el('option', { value: '' }, 'Как в системе'),
        ...arr(devices).map(d => el('option', { value: str(d.id) }, str(d.name))));
      select.value = str(chosen);
    };
    fill($('inputDevice'), s.inputs, settings.input);
    fill($('outputDevice'), s.outputs, settings.output);
    $('transmission').value = String(settings.transmissionMode ? 1 : 0);
    $('threshold').value = String(settings.voiceThreshold ?? -45);
    $('thresholdValue').textContent = ` ${$('threshold').value}`;
    $('autoSensitivity').checked = settings.autoSensitivity !== false;
    $('noise').value = String(settings.noise ?? 2);
    $('echo').checked = !!settings.echo;
    post({ action: 'beginVoice' });
    $('settings').showModal();
  }

  function settingsChanged() {
    $('thresholdValue').textContent = ` ${$('threshold').value}`;
    if (page.monitorActive) post({ action: 'updateVoiceMonitor', options: voiceOptions() });
  }

  // ---- incoming messages -------------------------------------------------------------------

  const handlers = {
    state(m) { page.state = m; render(); },
    videoBuffer(m) { frames.announce(m); },
    videoFrame(m) { frames.frame(m); },
    clearFrameBuffers(m) { frames.clear(str(m.name)); },
    notice(m) { toast(str(m.text)); },
    userPing(m) { toast(`${str(m.sender)} зовёт вас`); },
    speaking(m) {
      const name = str(m.name);
      for (const item of document.querySelectorAll('#members li')) {
        if (item.dataset.name !== name) continue;
        item.classList.add('speaking');
        clearTimeout(item.speakingTimer);
        item.speakingTimer = setTimeout(() => item.classList.remove('speaking'), 350);
      }
    },
    microphoneLevel(m) {
      const db = Math.max(-80, Math.min(0, Number(m.db) || -80));
      (page.monitorActive ? $('testLevel') : $('level')).value = db;
    },
    avatar(m) {
      const image = str(m.image);
      if (image) page.avatars.set(str(m.name), image); else page.avatars.delete(str(m.name));
      if (page.state && page.mode === 'main') renderUsers(page.state);
    },
    media(m) {
      page.media.set(str(m.id), str(m.image));
      if (page.state && page.mode === 'main') renderChat(page.state);
    },
    filePlayer(m) { renderPlayer(m); },
    playerMode(m) {
      if (m.inline) {
        page.inlineName = str(m.name);
        render();
      } else {
        enterViewer(str(m.name));
      }
    },
    mediaPopout(m) { enterPopout(m); },
    captureSources(m) { if ($('picker').open) showSources(m); },
    capturePreview(m) { showPreview(m); },
    voiceMonitorState(m) {
      page.monitorActive = !!m.active;
      $('voiceTest').textContent = m.active ? 'Остановить проверку' : 'Проверить микрофон';
      if (!m.active) $('testLevel').value = -80;
    },
    startup() {},
  };

  // ---- controls ------------------------------------------------------------------------------

  function windowControls() {
    const dragFrom = (bar, onDouble) => {
      bar.addEventListener('mousedown', e => {
        if (e.button !== 0 || e.target.closest('button, input, select')) return;
        post({ action: 'drag' });
      });
      bar.addEventListener('dblclick', e => { if (!e.target.closest('button')) onDouble(); });
    };
    dragFrom($('titlebar'), () => post({ action: 'maximize' }));
    dragFrom($('viewerBar'), () => post(page.mode === 'viewer' ? { action: 'maximize' } : { action: 'leaveFullscreen' }));
    dragFrom($('popoutBar'), () => {});
    $('minimize').onclick = () => post({ action: 'minimize' });
    $('maximize').onclick = () => post({ action: 'maximize' });
    $('close').onclick = () => post({ action: 'close' });
    $('viewerMinimize').onclick = () => post({ action: 'minimize' });
    $('viewerMaximize').onclick = () => post({ action: 'maximize' });
    $('viewerFullscreen').onclick = () => post(page.mode === 'viewer' ? { action: 'fullscreen' } : { action: 'leaveFullscreen' });
    $('viewerClose').onclick = () => post(page.mode === 'viewer' ? { action: 'popout', name: page.viewerName } : { action: 'leaveFullscreen' });
    let popoutFullscreen = false;
    $('popoutFullscreen').onclick = () => { popoutFullscreen = !popoutFullscreen; post({ action: 'mediaFullscreen', enabled: popoutFullscreen }); };
    $('popoutClose').onclick = () => post({ action: 'close' });

    // Edges and corners of the frameless window: top 1, left 2, right 4, bottom 8.
    const edges = [[1, 'top:0;left:8px;right:8px;height:4px;cursor:ns-resize'],
      [8, 'bottom:0;left:8px;right:8px;height:4px;cursor:ns-resize'],
      [2, 'left:0;top:8px;bottom:8px;width:4px;cursor:ew-resize'],
      [4, 'right:0;top:8px;bottom:8px;width:4px;cursor:ew-resize'],
      [3, 'left:0;top:0;width:8px;height:8px;cursor:nwse-resize'], [12, 'right:0;bottom:0;width:8px;height:8px;cursor:nwse-resize'],
      [5, 'right:0;top:0;width:8px;height:8px;cursor:nesw-resize'], [10, 'left:0;bottom:0;width:8px;height:8px;cursor:nesw-resize']];
    for (const [edge, style] of edges) {
      const handle = el('div', { style });
      handle.addEventListener('mousedown', e => {
        if (e.button === 0 && page.mode !== 'popout') { e.preventDefault(); post({ action: 'resize', edge }); }
      });
      $('edges').append(handle);
    }
    document.addEventListener('keydown', e => {
      if (e.key === 'Escape' && (page.inlineName || page.mode === 'viewer')) post({ action: 'leaveFullscreen' });
    });
  }

  function mainControls() {
    $('connect').onclick = () => post({ action: 'channel', id: str(page.state && page.state.room) });
    $('disconnect').onclick = () => post({ action: 'disconnect' });
    $('mic').onclick = () => post({ action: 'mic' });
    $('deafen').onclick = () => post({ action: 'deafen' });
    $('share').onclick = () => (page.state && page.state.sharing ? post({ action: 'stopStream' }) : openPicker());
    $('settingsButton').onclick = openSettings;
    $('chatBack').onclick = () => post({ action: 'previewChannel', id: str(page.state && page.state.room) });
    $('older').onclick = () => post({ action: 'older' });
    $('attach').onclick = () => post({ action: 'attach' });

    $('newRoom').addEventListener('submit', e => {
      e.preventDefault();
      const title = $('newRoomTitle').value.trim();
      if (title) post({ action: 'createChannel', title });
      $('newRoomTitle').value = '';
    });

    const send = () => {
      const text = $('text').value;
      if (!text.trim()) return;
      post({ action: 'send', text, replyTo: '0' });
      $('text').value = '';
    };
    $('compose').addEventListener('submit', e => { e.preventDefault(); send(); });
    $('text').addEventListener('keydown', e => {
      if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); send(); }
    });
    $('text').addEventListener('paste', e => {
      const items = Array.from((e.clipboardData && e.clipboardData.items) || []);
      if (items.some(item => item.kind === 'file')) {
        e.preventDefault();
        post({ action: 'pasteFiles', room: str(page.state && page.state.chatRoom) });
      }
    });

    $('playerPlay').onclick = () => player($('playerPlay').dataset.playing ? 'pause' : 'play');
    $('playerSeek').addEventListener('input', () => { seeking = true; });
    $('playerSeek').addEventListener('change', () => { seeking = false; player('seek', Number($('playerSeek').value)); });
    $('playerVolume').addEventListener('input', () => player('volume', Number($('playerVolume').value)));
    $('playerMute').addEventListener('change', () => player('mute', $('playerMute').checked));
    $('playerFullscreen').onclick = () => player('fullscreen', !$('playerFullscreen').dataset.on);
    $('playerReveal').onclick = () => player('download');
    $('playerClose').onclick = () => player('close');

    $('pickerCancel').onclick = () => $('picker').close();
    $('pickerStart').onclick = () => {
      if (!chosenSource) return;
      post({ action: 'startStream', options: {
        screen: chosenSource, encoder: 'auto', fps: Number($('fps').value), quality: Number($('quality').value),
        bitrate: Number($('bitrate').value) || 0, audio: $('streamAudio').checked, audioMode: $('audioMode').value,
      } });
      $('picker').close();
    };

    for (const id of ['inputDevice', 'outputDevice', 'transmission', 'threshold', 'autoSensitivity', 'noise', 'echo'])
      $(id).addEventListener(id === 'threshold' ? 'input' : 'change', settingsChanged);
    $('voiceTest').onclick = () => post(page.monitorActive ? { action: 'stopVoiceTest' } : { action: 'voiceTest', options: voiceOptions() });
    $('settingsCancel').onclick = () => { post({ action: 'cancelVoice' }); $('settings').close(); };
    $('settingsSave').onclick = () => { post({ action: 'saveVoice', options: voiceOptions() }); $('settings').close(); };
    $('settings').addEventListener('cancel', () => post({ action: 'cancelVoice' }));
  }

  windowControls();
  mainControls();
  setInterval(() => frames.report(), 1000);
  connect();
})();
