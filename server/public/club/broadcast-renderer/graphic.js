import { cardModel } from './card-model.mjs';

const POLL_MS = 250;
const root = document.getElementById('cards');
let busy = false;

function draw(model) {
  root.replaceChildren(
    ...model.cards.map((card) => {
      const element = document.createElement('article');
      element.className = 'card';
      const seat = document.createElement('span');
      seat.className = 'seat';
      seat.textContent = card.seat;
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = card.name;
      element.append(seat, name);
      if (card.role) {
        const role = document.createElement('span');
        role.className = 'role';
        role.textContent = card.role;
        element.append(role);
      }
      return element;
    }),
  );
  root.classList.toggle('stale', model.stale);
}

async function poll() {
  if (busy) return;
  busy = true;
  try {
    const reply = await fetch('state', { cache: 'no-store' });
    if (reply.ok) draw(cardModel(await reply.json()));
  } catch (error) {
    // Keep the last picture until the next answer.
  } finally {
    busy = false;
  }
}

poll();
setInterval(poll, POLL_MS);
