// First start: the user picks a nickname and joins the room the client is set to.
import { html, useState } from '../lib.js';
import { send } from '../host.js';
import { str, nicknameProblem } from '../values.js';
import { useAutofocus } from './common.js';

export function Welcome({ state }) {
  const [name, setName] = useState('');
  const [problem, setProblem] = useState('');
  const field = useAutofocus();
  const join = e => {
    e.preventDefault();
    const trouble = nicknameProblem(name);
    setProblem(trouble);
    if (trouble) return;
    // The profile keeps its avatar and about text; the nickname is stored, then the client connects.
    send('beginProfile');
    send('saveProfile', { name: name.trim(), about: str(state.about) });
    send('channel', { id: str(state.room) });
  };
  return html`<div class="welcome">
    <form class="welcomeCard" onSubmit=${join}>
      <h1>Добро пожаловать в Quorlane</h1>
      <p class="muted">Голос, чат, файлы и трансляции экрана для своих.</p>
      <label class="field"><span>Ваш никнейм</span>
        <input ref=${field} value=${name} maxlength="32" autocomplete="off" spellcheck="false" aria-label="Никнейм"
          placeholder="Например, Маша" onInput=${e => { setName(e.currentTarget.value); setProblem(''); }} /></label>
      ${problem ? html`<p class="error">${problem}</p>` : null}
      <button type="submit" class="primary wide">Войти${str(state.roomName) ? ` в «${str(state.roomName)}»` : ''}</button>
    </form>
  </div>`;
}
