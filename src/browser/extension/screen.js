// The screen-source picker: the browser's desktop chooser, then a screen
// recording started from the chosen source.
const msg = document.getElementById('msg');
const choose = document.getElementById('choose');

function say(text, error = false) {
  msg.textContent = text;
  msg.classList.toggle('error', error);
}

function retry() {
  choose.textContent = 'Chọn lại màn hình';
  choose.disabled = false;
}

async function started(streamId) {
  if (!streamId) {
    say('Chưa chọn màn hình. Bấm Chọn lại để thử lại.', true);
    retry();
    return;
  }
  say('Đang bắt đầu quay…');
  const saved = await chrome.storage.local.get(['tellvane.bitrate', 'tellvane.resolution']);
  const answer = await chrome.runtime.sendMessage({
    type: 'tellvane.bridge.record.start-source', stream_id: streamId, source: 'desktop', video: true,
    bitrate: saved['tellvane.bitrate'], resolution: saved['tellvane.resolution'], id: `screen-${Date.now()}`,
  }).catch((err) => ({ error: err.message }));
  if (!answer || answer.error) {
    say(`Không bắt đầu được: ${(answer && answer.error) || 'browser recorder did not respond'}`, true);
    retry();
    return;
  }
  say('🔴 Đang quay màn hình. Đừng đóng cửa sổ này — dừng bằng nút Dừng trong TellVane Browser Bridge hoặc lệnh stop.');
  choose.disabled = true;
}

function pick() {
  say('Chọn màn hình hoặc cửa sổ cần quay trong hộp Chrome…');
  choose.disabled = true;
  chrome.desktopCapture.chooseDesktopMedia(['screen', 'window', 'tab', 'audio'], (streamId) => started(streamId));
}

choose.addEventListener('click', pick);
pick();
