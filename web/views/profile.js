// The own profile: nickname, about text and avatar. "beginProfile" starts from the current
// avatar, so saving never drops it by leaving it out. Enter in the name saves, as in a form.
import { html, useLayoutEffect, useState } from '../lib.js';
import { send } from '../host.js';
import { useStore } from '../store.js';
import { editedAvatar } from '../events.js';
import { str, bool, obj, nicknameProblem } from '../values.js';
import { Avatar, Modal } from './common.js';

export function Profile({ state, onClose }) {
  const current = str(state.displayName) || str(state.name);
  const [name, setName] = useState(current);
  const [about, setAbout] = useState(str(state.about));
  const [problem, setProblem] = useState('');
  const edited = useStore(editedAvatar);
  useLayoutEffect(() => { editedAvatar.set(null); send('beginProfile'); }, []);
  const save = () => {
    const trouble = nicknameProblem(name);
    setProblem(trouble);
    if (trouble) return;
    send('saveProfile', { name: name.trim(), about });
    onClose();
  };
  // What a new name does to a session, said before saving: the session is opened again under it,
  // which stops the own stream and cuts a running file transfer (watched streams come back).
  const renaming = name.trim() !== current && (bool(state.connected) || bool(state.connecting));
  const transfer = obj(state.transfer);
  const transferring = ['preparing', 'transferring', 'confirming'].includes(str(transfer.status));
  const consequences = renaming ? [
    'Смена имени переподключит вас к тому же каналу.',
    bool(state.sharing) ? 'Текущая трансляция остановится.' : '',
    transferring ? `Передача файла «${str(transfer.name)}» прервётся.` : '',
  ].filter(Boolean).join(' ') : '';
  const footer = html`<span class="spacer"></span>
    <button type="button" onClick=${onClose}>Отмена</button>
    <button type="button" class="primary" onClick=${save}>Сохранить</button>`;
  return html`<${Modal} title="Мой профиль" onClose=${onClose} footer=${footer}>
    <div class="profileAvatar">
      <${Avatar} name=${name.trim() || current} size=${96} image=${edited === null ? undefined : edited} />
      <div class="column">
        <button type="button" onClick=${() => send('editAvatar')}>Изменить аватар…</button>
        <button type="button" class="ghost" onClick=${() => { editedAvatar.set(''); send('resetAvatar'); }}>Убрать аватар</button>
      </div>
    </div>
    <label class="field"><span>Никнейм</span>
      <input value=${name} maxlength="32" spellcheck="false" aria-label="Никнейм" onInput=${e => { setName(e.currentTarget.value); setProblem(''); }}
        onKeyDown=${e => { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); save(); } }} /></label>
    ${problem ? html`<p class="error">${problem}</p>` : null}
    ${consequences ? html`<p class="muted renameNote" role="note">${consequences}</p>` : null}
    <label class="field"><span>О себе</span>
      <textarea rows="4" maxlength="280" value=${about} aria-label="О себе" onInput=${e => setAbout(e.currentTarget.value)}></textarea></label>
    <p class="muted counterLine">${about.length} / 280</p>
  <//>`;
}
