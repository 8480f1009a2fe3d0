-- School database used by the sample loader (build/loader/vardane-loader).
-- Safe to run again: the database and tables are created only when missing.
-- The loader itself empties and refills the tables.

CREATE DATABASE IF NOT EXISTS school
  CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
USE school;

-- Students of one class. Column order matters: the loader inserts
-- VALUES ('name','F',NULL) and lets AUTO_INCREMENT number the students.
CREATE TABLE IF NOT EXISTS student
(
  name       VARCHAR(20)     NOT NULL,
  sex        ENUM('F','M')   NOT NULL,
  student_id INT UNSIGNED    NOT NULL AUTO_INCREMENT,
  PRIMARY KEY (student_id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

-- Tests (T) and quizzes (Q), one row per date.
CREATE TABLE IF NOT EXISTS grade_event
(
  date       DATE            NOT NULL,
  category   ENUM('T','Q')   NOT NULL,
  event_id   INT UNSIGNED    NOT NULL AUTO_INCREMENT,
  PRIMARY KEY (event_id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

-- One score per student and grade event.
CREATE TABLE IF NOT EXISTS score
(
  student_id INT UNSIGNED    NOT NULL,
  event_id   INT UNSIGNED    NOT NULL,
  score      INT             NOT NULL,
  PRIMARY KEY (event_id, student_id),
  INDEX (student_id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

-- Days a student missed.
CREATE TABLE IF NOT EXISTS absence
(
  student_id INT UNSIGNED    NOT NULL,
  date       DATE            NOT NULL,
  PRIMARY KEY (student_id, date)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

-- Members of the (fictional) Lantern Valley Historical Society.
CREATE TABLE IF NOT EXISTS member
(
  member_id  INT UNSIGNED    NOT NULL,
  last_name  VARCHAR(20)     NOT NULL,
  first_name VARCHAR(20)     NOT NULL,
  suffix     VARCHAR(5)      NULL,
  expiration DATE            NULL,
  email      VARCHAR(100)    NULL,
  street     VARCHAR(50)     NULL,
  city       VARCHAR(50)     NULL,
  state      CHAR(2)         NULL,
  zip        VARCHAR(10)     NULL,
  phone      VARCHAR(20)     NULL,
  interests  VARCHAR(255)    NULL,
  PRIMARY KEY (member_id),
  INDEX (last_name, first_name)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

-- Former presidents of that society.
CREATE TABLE IF NOT EXISTS president
(
  last_name  VARCHAR(15)     NOT NULL,
  first_name VARCHAR(15)     NOT NULL,
  suffix     VARCHAR(5)      NULL,
  city       VARCHAR(20)     NOT NULL,
  state      CHAR(2)         NOT NULL,
  birth      DATE            NOT NULL,
  death      DATE            NULL,
  INDEX (last_name, first_name)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;
